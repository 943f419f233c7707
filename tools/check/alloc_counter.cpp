/*
 * Counts heap allocations between a start and a stop, through one process-wide flag and one
 * counter. Where the allocator can be replaced, malloc, calloc, realloc and operator new pass
 * their return address to Note, which counts the call only if that address lies outside the tool's
 * executable; the request itself then goes to glibc. StartCountingAllocations zeroes the shared
 * counter, so two overlapping windows would disturb each other's count.
 */
#include "alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MODHOST_KEEP_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature. The test needs an #if of its own, since a
// preprocessor without that operator cannot parse the call even behind defined().
#define MODHOST_KEEP_ALLOCATOR 1
#endif
#endif

namespace modhost::tools {
namespace {

std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_allocations{0};

} // namespace

void NoteAllocation()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

void StartCountingAllocations()
{
    // Zeroed before the flag goes up: the other way round, an allocation counted in between would
    // be wiped.
    g_allocations.store(0);
    g_counting.store(true);
}

int64_t StopCountingAllocations()
{
    g_counting.store(false);
    return g_allocations.load();
}

#if defined(MODHOST_KEEP_ALLOCATOR)

bool AllocationCountingAvailable() { return false; }

#else

bool AllocationCountingAvailable() { return true; }

#endif

// Windows counts through the module's import table (alloc_counter_win32.cpp);
// here the tool's exported allocator sees every call.
#if !defined(_WIN32)
void WatchAllocationsOf(const void *) {}
#endif

#if !defined(MODHOST_KEEP_ALLOCATOR) && !defined(_WIN32)

namespace {

// The tool's own code lies between these linker symbols.
extern "C" char __executable_start;
extern "C" char etext;

// The range is half open: with code from 0x1000 up to 0x5000, a return address of 0x4fff is the
// tool's and 0x5000 is not.
bool FromOutsideTool(const void *caller)
{
    const char *address = static_cast<const char *>(caller);
    return address < &__executable_start || address >= &etext;
}

void Note(const void *caller)
{
    if (FromOutsideTool(caller))
        NoteAllocation();
}

} // namespace

#endif

} // namespace modhost::tools

#if !defined(MODHOST_KEEP_ALLOCATOR) && !defined(_WIN32)

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);

// Kept out of line so that __builtin_return_address(0) names the real caller; inlined, it would
// name the caller's caller. Going through __libc_malloc avoids calling back into this function.
__attribute__((noinline, visibility("default"))) void *malloc(size_t size)
{
    modhost::tools::Note(__builtin_return_address(0));
    return __libc_malloc(size);
}

__attribute__((noinline, visibility("default"))) void *calloc(size_t count, size_t size)
{
    modhost::tools::Note(__builtin_return_address(0));
    return __libc_calloc(count, size);
}

__attribute__((noinline, visibility("default"))) void *realloc(void *block, size_t size)
{
    modhost::tools::Note(__builtin_return_address(0));
    return __libc_realloc(block, size);
}

__attribute__((visibility("default"))) void free(void *block) { __libc_free(block); }
}

namespace {

// The operators pass in their caller's address, since the return address seen here would lie in
// the tool. A size of 0 becomes 1 because operator new must give a distinct non-null block even
// then.
void *CountedNew(size_t size, const void *caller)
{
    modhost::tools::Note(caller);
    if (size == 0)
        size = 1;
    return __libc_malloc(size);
}

void *ThrowingNew(size_t size, const void *caller)
{
    void *block = CountedNew(size, caller);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

} // namespace

__attribute__((noinline)) void *operator new(size_t size)
{
    return ThrowingNew(size, __builtin_return_address(0));
}
__attribute__((noinline)) void *operator new[](size_t size)
{
    return ThrowingNew(size, __builtin_return_address(0));
}
__attribute__((noinline)) void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return CountedNew(size, __builtin_return_address(0));
}
__attribute__((noinline)) void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return CountedNew(size, __builtin_return_address(0));
}
// The delete forms release through __libc_free to match the __libc_malloc behind the new forms
// above.
void operator delete(void *block) noexcept { __libc_free(block); }
void operator delete[](void *block) noexcept { __libc_free(block); }
void operator delete(void *block, size_t) noexcept { __libc_free(block); }
void operator delete[](void *block, size_t) noexcept { __libc_free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { __libc_free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { __libc_free(block); }

#endif
