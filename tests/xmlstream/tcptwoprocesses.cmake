# The other end of the conversation, run as a process of its own.
add_executable(tcppeer "${CMAKE_CURRENT_SOURCE_DIR}/tcppeer/tcppeer.cpp")
target_link_libraries(tcppeer PRIVATE tavel_xmlstream)
add_dependencies(tst_${test_name} tcppeer)
target_compile_definitions(tst_${test_name} PRIVATE TCPPEER_PATH="$<TARGET_FILE:tcppeer>")
