modhost_test(lfo_tests lfo_tests.cpp)
add_dependencies(lfo_tests lfo_module)
