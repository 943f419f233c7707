# Version-1 framework, driven through the probe1 test module (built in tests/modules).
modhost_test(framework1_tests framework1_tests.cpp)
target_include_directories(framework1_tests PRIVATE modules ${PROJECT_SOURCE_DIR}/se_sdk)
add_dependencies(framework1_tests probe1_module)
