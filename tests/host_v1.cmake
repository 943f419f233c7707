# The stand-in host for version-1 libraries, driven with the probe1 test module.
modhost_test(host_v1_tests host_v1_tests.cpp)
target_include_directories(host_v1_tests PRIVATE modules ${PROJECT_SOURCE_DIR}/se_sdk)
add_dependencies(host_v1_tests probe1_module probe2_module)
