# Thousands of open and close cycles of every module with events pending at
# close, and the filter's shared tables while instances open and close around
# a running one. Leaks show under LeakSanitizer (native-asan) and, natively,
# in the heap's own count.
modhost_test(lifetime_tests lifetime_tests.cpp)
target_include_directories(lifetime_tests PRIVATE modules ${PROJECT_SOURCE_DIR}/se_sdk2)
add_dependencies(lifetime_tests filter_module lfo_module probe2_module)
