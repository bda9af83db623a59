# The end-to-end check with a real Nostr client (nostr-tools): needs node and the npm packages of
# e2e/ (scripts/setup installs them); fails when they are missing.
find_program(TAVRIN_NODE node)
if(TAVRIN_NODE)
  add_test(NAME bridge_e2e_subscribe
           COMMAND ${TAVRIN_NODE} ${PROJECT_SOURCE_DIR}/e2e/bridge_subscribe.mjs $<TARGET_FILE:tavrin>
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/e2e)
  set_tests_properties(bridge_e2e_subscribe PROPERTIES TIMEOUT 60)
endif()
