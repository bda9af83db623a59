# The deployment examples of deploy/: the systemd unit passes systemd-analyze verify, and the
# nginx TLS proxy example carries the page, the API, NIP-05 and wss:// to a real Nostr client.
add_test(NAME deploy_systemd_verify
         COMMAND ${PROJECT_SOURCE_DIR}/tests/deploy/systemd_verify.sh
                 ${PROJECT_SOURCE_DIR}/deploy/tavrin.service $<TARGET_FILE:tavrin>)
set_tests_properties(deploy_systemd_verify PROPERTIES TIMEOUT 60)

find_program(TAVRIN_NODE node)
if(TAVRIN_NODE)
  add_test(NAME e2e_nginx_wss
           COMMAND ${TAVRIN_NODE} ${PROJECT_SOURCE_DIR}/e2e/nginx_wss.mjs $<TARGET_FILE:tavrin>
                   ${PROJECT_SOURCE_DIR}/deploy/nginx/tavrin.conf
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/e2e)
  set_tests_properties(e2e_nginx_wss PROPERTIES TIMEOUT 60)
endif()
