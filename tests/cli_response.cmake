# modhost response and --plot from the outside: the built tool runs as a child
# process on the built modules; its CSV and PNG files are read back.
modhost_test(modhost_response_tests modhost_response_tests.cpp)
target_link_libraries(modhost_response_tests PRIVATE cli_harness)
add_dependencies(modhost_response_tests modhost lfo_module filter_module probe2_module)
