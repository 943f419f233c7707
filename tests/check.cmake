# modhost check tests: the built tool runs as a child process on our modules
# and on the known-bad test modules (built in tests/modules).
find_package(nlohmann_json 3 REQUIRED)
modhost_test(modhost_check_tests modhost_check_tests.cpp)
target_link_libraries(modhost_check_tests PRIVATE nlohmann_json::nlohmann_json)
add_dependencies(modhost_check_tests modhost lfo_module filter_module
  bad_unwritten_module bad_allocates_module bad_open_crash_module bad_writes_nan_module
  bad_events_module bad_sleep_liar_module bad_hangs_module)
