// Counts the heap allocations made while a module's process call runs. The
// tool replaces malloc, calloc, realloc and the global operator new and
// exports them (it links with -rdynamic), so calls from a module library bind
// to these too. Only allocations made outside the tool's own code count: the
// stand-in host records requests in vectors while the module calls it back.
// On Windows a module DLL calls its C runtime and the system heap through its
// own import table, whose allocating entries WatchAllocationsOf redirects to
// counting ones: there only the module's own calls are seen.
#pragma once

#include <cstdint>

namespace modhost::tools {

// False in a sanitizer build, whose allocator stays in place: nothing is counted.
bool AllocationCountingAvailable();

// The module library holding `address_in_module` has its allocations
// counted from now on (Windows; elsewhere they are anyway).
void WatchAllocationsOf(const void *address_in_module);

// One allocation, counted while counting is on: for the replacements.
void NoteAllocation();

// Starts counting from zero.
void StartCountingAllocations();
// Stops counting; answers the allocations seen since the start.
int64_t StopCountingAllocations();

// Counts while it lives; Count() is the number so far.
class AllocationWindow {
public:
    AllocationWindow() { StartCountingAllocations(); }
    ~AllocationWindow() { Stop(); }
    int64_t Stop()
    {
        if (!m_stopped) {
            m_count = StopCountingAllocations();
            m_stopped = true;
        }
        return m_count;
    }

private:
    bool m_stopped = false;
    int64_t m_count = 0;
};

} // namespace modhost::tools
