# Floating point must come out alike in both builds: no fused multiply-adds
# anywhere, and SSE2 arithmetic rather than x87 on 32-bit Windows.
add_compile_options(-ffp-contract=off -Wall -Wextra)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "i686|i386|x86$")
  add_compile_options(-msse2 -mfpmath=sse)
endif()

if(MODHOST_SANITIZE)
  set(MODHOST_SANITIZER_FLAGS
      -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(${MODHOST_SANITIZER_FLAGS})
  add_link_options(${MODHOST_SANITIZER_FLAGS})
endif()

# ThreadSanitizer: every library, the modules included, so that a race between
# an open on one thread and processing on another shows wherever it lies.
if(MODHOST_TSAN)
  if(MODHOST_SANITIZE OR MODHOST_FUZZ)
    message(FATAL_ERROR "MODHOST_TSAN cannot be combined with MODHOST_SANITIZE or MODHOST_FUZZ")
  endif()
  set(MODHOST_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${MODHOST_TSAN_FLAGS})
  add_link_options(${MODHOST_TSAN_FLAGS})
endif()

# libFuzzer builds (clang only): every library, the modules included, carries
# the fuzzer's coverage hooks and both sanitizers, and any finding stops the
# run. The frameworks' failed-check reports are muted: hostile input fails
# them by the thousand and they are no findings.
if(MODHOST_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "MODHOST_FUZZ needs clang (use the fuzz preset)")
  endif()
  set(MODHOST_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_options(${MODHOST_FUZZ_SANITIZERS} -fsanitize=fuzzer-no-link -fno-omit-frame-pointer)
  add_link_options(${MODHOST_FUZZ_SANITIZERS})
  add_compile_definitions(SE_QUIET_FAILED_CHECKS)
endif()

# A plug-in library: only its named entry points are visible, it throws
# nothing across the boundary, and on Windows it carries its own C++ runtime
# so that it imports nothing but system DLLs.
function(modhost_plugin target output_name suffix)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${output_name}
    SUFFIX ${suffix}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    cmake_parse_arguments(PLUGIN "" "EXPORTS" "" ${ARGN})
    if(PLUGIN_EXPORTS)
      target_link_options(${target} PRIVATE "-Wl,--version-script=${PLUGIN_EXPORTS}")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PLUGIN_EXPORTS})
    endif()
  endif()
endfunction()

# Framework and module code: no exceptions anywhere near the boundary.
function(modhost_no_exceptions target)
  target_compile_options(${target} PRIVATE -fno-exceptions)
endfunction()

# Programs on Windows carry their runtime too, so wine needs nothing else.
if(WIN32)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static>)
endif()
