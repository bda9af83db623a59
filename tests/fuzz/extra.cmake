# The libFuzzer targets build only in a clang build of their own (scripts/fuzz configures it).
option(TAVRIN_FUZZ "Build the libFuzzer targets of tests/fuzz (clang only)" OFF)
if(TAVRIN_FUZZ)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
endif()
