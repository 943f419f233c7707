# The filter's tables, look-ups, coefficient design and volts mappings,
# linked directly: they know no record.
modhost_test(filter_kernels_tests filter_kernels_tests.cpp)
target_link_libraries(filter_kernels_tests PRIVATE filter_kernels)

# The shared table sets an open publishes, linked directly as well.
modhost_test(table_set_tests table_set_tests.cpp)
target_link_libraries(table_set_tests PRIVATE filter_kernels)
