process_test_uses_helper(${test_name})
