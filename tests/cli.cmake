# modhost command-line tests: the built tool runs as a child process, its WAV
# files are read back with libsndfile.
if(NOT TARGET PkgConfig::SNDFILE)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET GLOBAL sndfile)
endif()
modhost_test(modhost_cli_tests modhost_cli_tests.cpp)
target_link_libraries(modhost_cli_tests PRIVATE PkgConfig::SNDFILE)
add_dependencies(modhost_cli_tests modhost lfo_module filter_module)
