# modhost.exe tests, under wine: the Windows build of the tool runs as a child
# process on the shipped DLLs and on the known-bad test modules.
add_library(exe_harness STATIC exe_harness.cpp)
target_include_directories(exe_harness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(exe_harness PUBLIC modhost_core GTest::gtest)
modhost_test(modhost_exe_tests modhost_exe_tests.cpp)
target_link_libraries(modhost_exe_tests PRIVATE exe_harness header_only_libraries)
add_dependencies(modhost_exe_tests modhost lfo_module filter_module
  bad_unwritten_module bad_allocates_module bad_open_crash_module bad_writes_nan_module
  bad_events_module bad_sleep_liar_module bad_hangs_module
  bad_open_hangs_module bad_exits_module bad_closes_stdout_module bad_floods_stderr_module
  bad_load_crashes_module bad_load_hangs_module not_a_module)
