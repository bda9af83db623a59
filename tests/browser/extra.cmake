# The web page in Chromium (e2e/browser.mjs), against the tavrin binary of this build.
find_program(TAVRIN_NODE node)
if(TAVRIN_NODE)
  add_test(NAME e2e_browser
           COMMAND ${TAVRIN_NODE} ${PROJECT_SOURCE_DIR}/e2e/browser.mjs $<TARGET_FILE:tavrin>
                   ${PROJECT_BINARY_DIR}/e2e-output
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/e2e)
  set_tests_properties(e2e_browser PROPERTIES TIMEOUT 120)
endif()

# The app page (PAGE=app) in Chromium (e2e/browser_app.mjs); its screenshots, app-*.png, go to
# the same folder.
if(TAVRIN_NODE)
  add_test(NAME e2e_browser_app
           COMMAND ${TAVRIN_NODE} ${PROJECT_SOURCE_DIR}/e2e/browser_app.mjs $<TARGET_FILE:tavrin>
                   ${PROJECT_BINARY_DIR}/e2e-output
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/e2e)
  set_tests_properties(e2e_browser_app PROPERTIES TIMEOUT 150)
endif()
