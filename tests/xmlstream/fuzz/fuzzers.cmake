# The frame-reader and node-range fuzzers need clang with its libFuzzer runtime; without them
# they are left out. They run with the kept inputs of data/ as seeds.
find_program(TAVEL_CLANGXX NAMES clang++ clang++-14)
set(stream_fuzzer_runtime "")
if(TAVEL_CLANGXX)
    execute_process(COMMAND "${TAVEL_CLANGXX}" -print-runtime-dir
        OUTPUT_VARIABLE stream_clang_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(GLOB stream_fuzzer_runtime "${stream_clang_runtime_dir}/libclang_rt.fuzzer*.a")
endif()
if(stream_fuzzer_runtime)
    include(ExternalProject)
    set(stream_fuzz_dir "${CMAKE_CURRENT_BINARY_DIR}/fuzz")
    ExternalProject_Add(fuzz_xmlstream_build
        SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}/fuzz"
        BINARY_DIR "${stream_fuzz_dir}"
        CMAKE_ARGS -DCMAKE_CXX_COMPILER=${TAVEL_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
            -DTAVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}
        INSTALL_COMMAND ""
        BUILD_ALWAYS ON
        BUILD_BYPRODUCTS "${stream_fuzz_dir}/fuzz_framereaders" "${stream_fuzz_dir}/fuzz_rangeset")
    foreach(fuzzer framereaders rangeset)
        add_test(NAME fuzz_${fuzzer}
            COMMAND "${CMAKE_SOURCE_DIR}/tests/archive/fuzz/run-fuzz.sh"
                "${stream_fuzz_dir}/fuzz_${fuzzer}" "${CMAKE_CURRENT_SOURCE_DIR}/data/${fuzzer}"
                "${stream_fuzz_dir}/run-${fuzzer}" 20)
        set_tests_properties(fuzz_${fuzzer} PROPERTIES TIMEOUT 120 ENVIRONMENT "LANG=C.UTF-8")
    endforeach()
else()
    message(STATUS "clang++ with libFuzzer not found: the message-stream fuzzers are left out")
endif()
