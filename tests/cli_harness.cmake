# What the modhost tool's tests share: the tool as a child process, fresh
# folders, its files read back (WAV through libsndfile).
if(NOT TARGET PkgConfig::SNDFILE)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET GLOBAL sndfile)
endif()
add_library(cli_harness STATIC cli_harness.cpp)
target_include_directories(cli_harness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cli_harness PUBLIC modhost_core GTest::gtest PRIVATE PkgConfig::SNDFILE)
