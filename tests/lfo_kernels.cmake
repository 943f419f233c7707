# The oscillator's shared sine tables, linked directly: they know no record.
modhost_test(lfo_kernels_tests lfo_kernels_tests.cpp)
target_link_libraries(lfo_kernels_tests PRIVATE lfo_kernels)

# The carried positions of the stretches under frequency modulation.
modhost_test(position_chain_tests position_chain_tests.cpp)
target_include_directories(position_chain_tests PRIVATE ${PROJECT_SOURCE_DIR}/lfo)
