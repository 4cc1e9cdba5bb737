# Waits out the clients' 10 s handshake limit.
set_tests_properties(${test_name} PROPERTIES LABELS slow)
