target_link_libraries(tst_${test_name} PRIVATE tavel_test_smallstack)
