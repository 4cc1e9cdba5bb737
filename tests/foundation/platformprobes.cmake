add_executable(platform_child "${CMAKE_CURRENT_SOURCE_DIR}/helpers/platform_child.cpp")
target_link_libraries(platform_child PRIVATE tavel_foundation)
add_dependencies(tst_${test_name} platform_child)
target_link_libraries(tst_${test_name} PRIVATE tavel_test_namespaces)
target_compile_definitions(tst_${test_name} PRIVATE
    PLATFORM_CHILD="$<TARGET_FILE:platform_child>")
