# modhost.exe tests, under wine: the Windows build of the tool runs as a child
# process on the shipped DLLs and on the known-bad test modules.
add_library(exe_harness STATIC exe_harness.cpp)
target_include_directories(exe_harness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(exe_harness PUBLIC modhost_core GTest::gtest)
modhost_test(modhost_exe_tests modhost_exe_tests.cpp)
# WAV files are read back with the libsndfile DLL that modhost.exe uses.
target_link_libraries(modhost_exe_tests PRIVATE exe_harness header_only_libraries modhost_sndfile)
target_compile_definitions(modhost_exe_tests PRIVATE MODHOST_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
add_dependencies(modhost_exe_tests modhost lfo_module filter_module
  bad_unwritten_module bad_allocates_module bad_open_crash_module bad_writes_nan_module
  bad_events_module bad_sleep_liar_module bad_hangs_module
  bad_open_hangs_module bad_exits_module bad_closes_stdout_module bad_floods_stderr_module
  bad_load_crashes_module bad_load_hangs_module not_a_module
  bad_voice_pool_module bad_buffer_start_module bad_open_rebuilds_module
  bad_sleeps_pending_module bad_sticky_nan_module)

# info's JSON, compare and the words for a file that cannot be used, in modhost.exe.
modhost_test(modhost_exe_words_tests modhost_exe_words_tests.cpp)
target_link_libraries(modhost_exe_words_tests PRIVATE exe_harness header_only_libraries modhost_sndfile)
add_dependencies(modhost_exe_words_tests modhost lfo_module filter_module bad_load_crashes_module
  not_a_module)

# The release zip that every win32 build makes, as a user unpacks it.
find_program(MODHOST_PE_OBJDUMP NAMES i686-w64-mingw32-objdump REQUIRED)
add_test(NAME release_package
  COMMAND ${CMAKE_COMMAND} -DZIP=${MODHOST_RELEASE_ZIP} -DNAME=${MODHOST_RELEASE_NAME}
          -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK=${CMAKE_BINARY_DIR}/release-unpacked
          -DWINE_RUN=${PROJECT_SOURCE_DIR}/cmake/wine-run.sh -DOBJDUMP=${MODHOST_PE_OBJDUMP}
          -DABI_SCRIPT=${CMAKE_CURRENT_SOURCE_DIR}/abi_pe_module.cmake
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
          -DLICENSES=${MODHOST_RELEASE_LICENSE_PAIRS}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/release_package.cmake)

# check's --list, --only/--skip, --verbose, --in-process and --save-failures
# with run replaying the saved patch, in modhost.exe.
modhost_test(modhost_exe_check_choice_tests modhost_exe_check_choice_tests.cpp)
target_link_libraries(modhost_exe_check_choice_tests PRIVATE exe_harness header_only_libraries
  modhost_sndfile)
add_dependencies(modhost_exe_check_choice_tests modhost filter_module bad_unwritten_module
  bad_writes_nan_module bad_open_crash_module bad_events_module)
