process_test_uses_helper(${test_name})
set_tests_properties(${test_name} PROPERTIES LABELS slow)
