target_sources(tst_${test_name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/rawpeer.cpp")
set_tests_properties(${test_name} PROPERTIES TIMEOUT 180)
