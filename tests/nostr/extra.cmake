# The Node cross-check: events signed here are verified by an independent Nostr implementation
# (nostr-tools in e2e/). Needs e2e/node_modules, which scripts/setup installs from the lock file.
add_executable(nostr_sign_batch ${CMAKE_CURRENT_LIST_DIR}/sign_batch.cc)
target_link_libraries(nostr_sign_batch PRIVATE nostr)

find_program(NODE_EXECUTABLE node)
if(NOT NODE_EXECUTABLE)
  set(NODE_EXECUTABLE node)  # the test then fails and says so, rather than being left out
endif()
add_test(NAME nostr_node_cross_check
         COMMAND sh -c "\"$1\" \"$2/nostr_signed_batch.jsonl\" && \"$3\" \"$4/e2e/verify_events.mjs\" \"$2/nostr_signed_batch.jsonl\""
                 nostr_node_cross_check $<TARGET_FILE:nostr_sign_batch> ${CMAKE_CURRENT_BINARY_DIR}
                 ${NODE_EXECUTABLE} ${PROJECT_SOURCE_DIR})
set_tests_properties(nostr_node_cross_check PROPERTIES TIMEOUT 120)

# The same batch signed by the NIP-01 string rule: every event must verify with nostr-tools'
# own serialisation, with no exceptions.
add_test(NAME nostr_node_cross_check_nip01
         COMMAND sh -c "\"$1\" --nip01 \"$2/nostr_signed_batch_nip01.jsonl\" && \"$3\" \"$4/e2e/verify_events.mjs\" --all-nip01 \"$2/nostr_signed_batch_nip01.jsonl\""
                 nostr_node_cross_check_nip01 $<TARGET_FILE:nostr_sign_batch> ${CMAKE_CURRENT_BINARY_DIR}
                 ${NODE_EXECUTABLE} ${PROJECT_SOURCE_DIR})
set_tests_properties(nostr_node_cross_check_nip01 PROPERTIES TIMEOUT 120)
