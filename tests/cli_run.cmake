# modhost run tests: patches run by the built tool as a child process, its WAV
# files read back with libsndfile and its report with nlohmann-json.
if(NOT TARGET PkgConfig::SNDFILE)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET GLOBAL sndfile)
endif()
find_package(nlohmann_json 3 REQUIRED)
modhost_test(modhost_run_tests modhost_run_tests.cpp)
target_link_libraries(modhost_run_tests PRIVATE PkgConfig::SNDFILE nlohmann_json::nlohmann_json)
add_dependencies(modhost_run_tests modhost lfo_module filter_module)
