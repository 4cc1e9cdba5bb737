# The victims' keeper and the programs that run pid files, shutdown groups and the watchdog.
add_executable(process_helper "${CMAKE_CURRENT_LIST_DIR}/process_helper.cpp")
target_link_libraries(process_helper PRIVATE tavel_process)

# A test that starts the helper: finds it through PROCESS_HELPER and shares the settings and
# message-capture helpers of the foundation tests.
function(process_test_uses_helper name)
    add_dependencies(tst_${name} process_helper)
    target_compile_definitions(tst_${name} PRIVATE PROCESS_HELPER="$<TARGET_FILE:process_helper>")
    target_include_directories(tst_${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests/foundation/helpers")
endfunction()
