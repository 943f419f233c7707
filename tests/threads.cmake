# One thread opens and closes instances while another processes long-lived
# ones: bit-exact renderings natively, under the sanitizers and under wine,
# and no race reported in the ThreadSanitizer build.
find_package(Threads REQUIRED)
modhost_test(threads_tests threads_tests.cpp)
target_include_directories(threads_tests PRIVATE modules ${PROJECT_SOURCE_DIR}/se_sdk2
                           ${PROJECT_SOURCE_DIR}/se_sdk)
target_link_libraries(threads_tests PRIVATE Threads::Threads)
add_dependencies(threads_tests filter_module lfo_module probe1_module probe2_module)
