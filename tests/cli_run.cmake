# modhost run tests: patches run by the built tool as a child process, its WAV
# files read back with libsndfile and its report with nlohmann-json.
find_package(nlohmann_json 3 REQUIRED)
modhost_test(modhost_run_tests modhost_run_tests.cpp)
target_link_libraries(modhost_run_tests PRIVATE cli_harness nlohmann_json::nlohmann_json)
add_dependencies(modhost_run_tests modhost lfo_module filter_module)

# Warnings, sample formats and what patches can say (list changes, ramps).
modhost_test(modhost_warnings_tests modhost_warnings_tests.cpp)
target_link_libraries(modhost_warnings_tests PRIVATE cli_harness nlohmann_json::nlohmann_json)
add_dependencies(modhost_warnings_tests modhost lfo_module filter_module)
