# The readers are fuzzed too, beside this test.
include("${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzzers.cmake")
