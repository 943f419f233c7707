# info's JSON, compare, and the words for a file a command cannot use: the
# built tool as a child process, its JSON read with nlohmann-json.
find_package(nlohmann_json 3 REQUIRED)
modhost_test(modhost_words_tests modhost_words_tests.cpp)
target_link_libraries(modhost_words_tests PRIVATE cli_harness nlohmann_json::nlohmann_json)
target_compile_definitions(modhost_words_tests PRIVATE MODHOST_VERSION="${PROJECT_VERSION}")
add_dependencies(modhost_words_tests modhost lfo_module filter_module bad_load_crashes_module)
