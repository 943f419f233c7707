# modhost command-line tests: the built tool runs as a child process, its WAV
# files are read back with libsndfile, its reports with nlohmann-json; the
# release's version is the one they must carry.
find_package(nlohmann_json 3 REQUIRED)
modhost_test(modhost_cli_tests modhost_cli_tests.cpp)
target_link_libraries(modhost_cli_tests PRIVATE cli_harness nlohmann_json::nlohmann_json)
target_compile_definitions(modhost_cli_tests PRIVATE MODHOST_VERSION="${PROJECT_VERSION}")
add_dependencies(modhost_cli_tests modhost lfo_module filter_module bad_load_crashes_module)
target_compile_definitions(modhost_cli_tests PRIVATE MODHOST_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
