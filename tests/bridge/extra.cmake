# The end-to-end check with a real Nostr client (nostr-tools): needs node and the npm packages of
# e2e/ (scripts/setup installs them); fails when they are missing.
find_program(TAVRIN_NODE node)
if(TAVRIN_NODE)
  add_test(NAME bridge_e2e_subscribe
           COMMAND ${TAVRIN_NODE} ${PROJECT_SOURCE_DIR}/e2e/bridge_subscribe.mjs $<TARGET_FILE:tavrin>
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/e2e)
  set_tests_properties(bridge_e2e_subscribe PROPERTIES TIMEOUT 60)
  # Relay management authorised by nostr-tools' NIP-98 tokens, and scripts/manage.
  add_test(NAME bridge_e2e_manage
           COMMAND ${TAVRIN_NODE} ${PROJECT_SOURCE_DIR}/e2e/manage.mjs $<TARGET_FILE:tavrin>
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/e2e)
  set_tests_properties(bridge_e2e_manage PROPERTIES TIMEOUT 60)
  # ARTICLES=on: nostr-tools fetches each article by kind, author and #d and verifies it; marked
  # renders it with every text run and link of the item's HTML.
  add_test(NAME bridge_e2e_articles
           COMMAND ${TAVRIN_NODE} ${PROJECT_SOURCE_DIR}/e2e/articles.mjs $<TARGET_FILE:tavrin>
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/e2e)
  set_tests_properties(bridge_e2e_articles PROPERTIES TIMEOUT 60)
endif()

# EVENT_MODE=nip01 against every document of the shared corpus: nostr-tools verifies every event
# and its id stays the same on a second REQ and after a restart; the Rust SDK (WebAssembly)
# fetches a feed in both modes.
if(TAVRIN_NODE AND EXISTS ${PROJECT_SOURCE_DIR}/../shared/feeds)
  add_test(NAME bridge_e2e_nip01_feeds
           COMMAND ${TAVRIN_NODE} ${PROJECT_SOURCE_DIR}/e2e/nip01_feeds.mjs $<TARGET_FILE:tavrin>
                   ${PROJECT_SOURCE_DIR}/../shared/feeds
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/e2e)
  set_tests_properties(bridge_e2e_nip01_feeds PROPERTIES TIMEOUT 300)
endif()

# The media of nip01 notes as nostr-tools parses them (a podcast, a video channel, a blog and a
# JSON Feed): each image, sound and video with its imeta tag; the Rust SDK accepts every event.
if(TAVRIN_NODE)
  add_test(NAME bridge_e2e_nip01_media
           COMMAND ${TAVRIN_NODE} ${PROJECT_SOURCE_DIR}/e2e/nip01_media.mjs $<TARGET_FILE:tavrin>
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/e2e)
  set_tests_properties(bridge_e2e_nip01_media PROPERTIES TIMEOUT 120)
endif()

# PUBLISH_RELAYS against a relay that is not ours (@nostr-relay/core), one of two requiring
# NIP-42, one restarted mid-run; then NDK's outbox model finds this relay from a feed's npub.
if(TAVRIN_NODE)
  add_test(NAME bridge_e2e_publish
           COMMAND ${TAVRIN_NODE} ${PROJECT_SOURCE_DIR}/e2e/publish.mjs $<TARGET_FILE:tavrin>
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/e2e)
  set_tests_properties(bridge_e2e_publish PROPERTIES TIMEOUT 120)
endif()
