# modhost --html: each kind of report opened in headless Chromium (Debian's
# chromium, from scripts/bootstrap.sh), with no network.
find_package(nlohmann_json 3 REQUIRED)
modhost_test(modhost_html_tests modhost_html_tests.cpp)
target_link_libraries(modhost_html_tests PRIVATE cli_harness nlohmann_json::nlohmann_json)
target_compile_definitions(modhost_html_tests PRIVATE
  MODHOST_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
add_dependencies(modhost_html_tests modhost lfo_module filter_module)
