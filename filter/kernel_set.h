// The kernel set a kernel source is being built for. filter/CMakeLists.txt
// builds the kernel sources once per instruction set, as an object library
// of that set, with the set's flags and CALVEX_KERNEL_SET_SSE2 or
// CALVEX_KERNEL_SET_AVX defined. Every step a kernel source builds, and every
// template it instantiates, lives in the set's namespace,
// calvex::CALVEX_KERNEL_SET (calvex::sse2 or calvex::avx), as do the set's
// entries: no function built for one set can stand in at link time for
// another set's, which a machine without AVX could not run. (The SSE2 set,
// which every machine runs, also holds the scalar design's calvex entries.)
#pragma once

#include "coefficient_design.h"

#if defined(CALVEX_KERNEL_SET_AVX)
#if !defined(__AVX__)
#error "the AVX kernel set is built with -mavx"
#endif
#define CALVEX_KERNEL_SET avx
#elif defined(CALVEX_KERNEL_SET_SSE2)
#define CALVEX_KERNEL_SET sse2
#else
#error "kernel sources are built in a kernel set (filter/CMakeLists.txt)"
#endif

// Every step inline in the kernel it belongs to, at every width: out of line,
// lanes would go through memory at every call.
#define CALVEX_KERNEL_INLINE inline __attribute__((always_inline))
