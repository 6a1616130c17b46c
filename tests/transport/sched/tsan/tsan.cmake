# Registers the ThreadSanitizer run of the ring tests with CTest.
add_test(NAME transport_rings_tsan
         COMMAND "${CMAKE_COMMAND}" -DSOURCE=${CMAKE_CURRENT_LIST_DIR}
                 -DBINARY=${CMAKE_CURRENT_BINARY_DIR}/rings_tsan
                 -P "${CMAKE_CURRENT_LIST_DIR}/run.cmake")
set_tests_properties(transport_rings_tsan PROPERTIES TIMEOUT 600)
