# Stored renderings of every filter loop and every oscillator path, through the
# libraries' exports: the hot paths may get faster, their outputs may not move.
modhost_test(reference_output_tests reference_output_tests.cpp)
add_dependencies(reference_output_tests filter_module lfo_module)
