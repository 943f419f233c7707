# The plug lookup that every command shares, through the built tool as a
# child process: one table for both builds (modhost.exe under wine).
if(WIN32)
  set(lookup_test modhost_exe_lookup_tests)
  modhost_test(${lookup_test} modhost_lookup_tests.cpp)
  target_link_libraries(${lookup_test} PRIVATE exe_harness)
else()
  set(lookup_test modhost_lookup_tests)
  modhost_test(${lookup_test} modhost_lookup_tests.cpp)
  target_link_libraries(${lookup_test} PRIVATE cli_harness)
endif()
add_dependencies(${lookup_test} modhost lfo_module filter_module twin_names_module)
