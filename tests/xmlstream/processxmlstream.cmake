set_tests_properties(${test_name} PROPERTIES TIMEOUT 180)
