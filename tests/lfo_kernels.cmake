# The oscillator's shared sine tables, linked directly: they know no record.
modhost_test(lfo_kernels_tests lfo_kernels_tests.cpp)
target_link_libraries(lfo_kernels_tests PRIVATE lfo_kernels)
# The oscillator's stretches in lanes against its one-sample functions.
modhost_test(wave_lanes_tests wave_lanes_tests.cpp)
target_link_libraries(wave_lanes_tests PRIVATE lfo_kernels)
# The carried positions of the stretches under frequency modulation.
modhost_test(position_chain_tests position_chain_tests.cpp)
target_link_libraries(position_chain_tests PRIVATE lfo_kernels)
