# Version-2 framework, driven through the probe2 test module.
add_subdirectory(modules)
modhost_test(framework2_tests framework2_tests.cpp)
target_include_directories(framework2_tests PRIVATE modules ${PROJECT_SOURCE_DIR}/se_sdk2)
add_dependencies(framework2_tests probe2_module)
