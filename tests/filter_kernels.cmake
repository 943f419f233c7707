# The filter's tables, look-ups, coefficient design and volts mappings,
# linked directly: they know no record.
modhost_test(filter_kernels_tests filter_kernels_tests.cpp)
target_link_libraries(filter_kernels_tests PRIVATE filter_kernels)
