add_executable(procinfo_child "${CMAKE_CURRENT_SOURCE_DIR}/helpers/procinfo_child.cpp")
add_dependencies(tst_${test_name} procinfo_child)
target_link_libraries(tst_${test_name} PRIVATE tavel_test_asnobody)
target_compile_definitions(tst_${test_name} PRIVATE
    PROCINFO_CHILD="$<TARGET_FILE:procinfo_child>")
