add_executable(stackguard_child "${CMAKE_CURRENT_SOURCE_DIR}/helpers/stackguard_child.cpp")
target_link_libraries(stackguard_child PRIVATE tavel_foundation)
add_dependencies(tst_${test_name} stackguard_child)
target_compile_definitions(tst_${test_name} PRIVATE
    STACKGUARD_CHILD="$<TARGET_FILE:stackguard_child>")
