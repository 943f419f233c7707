# The oscillator's shared sine tables, linked directly: they know no record.
modhost_test(lfo_kernels_tests lfo_kernels_tests.cpp)
target_link_libraries(lfo_kernels_tests PRIVATE lfo_kernels)
