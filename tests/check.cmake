# modhost check tests: the built tool runs as a child process on our modules
# and on the known-bad test modules (built in tests/modules).
find_package(nlohmann_json 3 REQUIRED)
modhost_test(modhost_check_tests modhost_check_tests.cpp)
target_link_libraries(modhost_check_tests PRIVATE cli_harness nlohmann_json::nlohmann_json)
add_dependencies(modhost_check_tests modhost lfo_module filter_module
  bad_unwritten_module bad_allocates_module bad_open_crash_module bad_writes_nan_module
  bad_events_module bad_sleep_liar_module bad_hangs_module
  bad_open_hangs_module bad_exits_module bad_closes_stdout_module bad_floods_stderr_module
  bad_slow_on_tiny_module not_a_module
  bad_voice_pool_module bad_buffer_start_module bad_open_rebuilds_module
  bad_sleeps_pending_module bad_sticky_nan_module)

# Both our modules at every level with fixed seeds: a minute and a half, so not in
# the sanitizer builds, where the same checks run far slower (four minutes
# under ThreadSanitizer) and the allocation check cannot measure.
if(NOT MODHOST_SANITIZE AND NOT MODHOST_TSAN)
  modhost_test(modhost_check_levels modhost_check_levels.cpp)
  target_link_libraries(modhost_check_levels PRIVATE cli_harness nlohmann_json::nlohmann_json)
  add_dependencies(modhost_check_levels modhost lfo_module filter_module)
endif()

# Choosing, debugging and replaying checks: --list, --only/--skip, --in-process,
# --verbose and --save-failures with modhost run on the saved patch.
modhost_test(modhost_check_choice_tests modhost_check_choice_tests.cpp)
target_link_libraries(modhost_check_choice_tests PRIVATE cli_harness nlohmann_json::nlohmann_json)
add_dependencies(modhost_check_choice_tests modhost filter_module
  bad_unwritten_module bad_writes_nan_module bad_buffer_start_module bad_open_crash_module
  bad_events_module)
