// Counting a module DLL's allocations on Windows: the DLL reaches malloc and
// its kin in its C runtime, and the system heap, through its own import
// table. Each allocating entry there is pointed at a replacement that counts
// and calls the entry it replaced, so memory still comes from, and goes back
// to, the runtime the module chose. Called once per child, before any
// instance exists; one module per child.
#include <windows.h>

#include <cstddef>
#include <cstring>

#include "alloc_counter.h"

namespace modhost::tools {

namespace {

using Malloc = void *(__cdecl *)(size_t);
using Calloc = void *(__cdecl *)(size_t, size_t);
using Realloc = void *(__cdecl *)(void *, size_t);
using AlignedMalloc = void *(__cdecl *)(size_t, size_t);
using AlignedRealloc = void *(__cdecl *)(void *, size_t, size_t);
using Strdup = char *(__cdecl *)(const char *);
using HeapAllocFn = LPVOID(WINAPI *)(HANDLE, DWORD, SIZE_T);
using HeapReAllocFn = LPVOID(WINAPI *)(HANDLE, DWORD, LPVOID, SIZE_T);
using LocalAllocFn = HLOCAL(WINAPI *)(UINT, SIZE_T);
using GlobalAllocFn = HGLOBAL(WINAPI *)(UINT, SIZE_T);
using VirtualAllocFn = LPVOID(WINAPI *)(LPVOID, SIZE_T, DWORD, DWORD);

// The entries replaced, as the module's table held them.
Malloc g_malloc;
Calloc g_calloc;
Realloc g_realloc;
AlignedMalloc g_aligned_malloc;
AlignedRealloc g_aligned_realloc;
Strdup g_strdup;
HeapAllocFn g_heap_alloc;
HeapReAllocFn g_heap_realloc;
LocalAllocFn g_local_alloc;
GlobalAllocFn g_global_alloc;
VirtualAllocFn g_virtual_alloc;

// The counting functions share this shape. Each is reached only through a slot that Redirect has
// changed, and Redirect saves the original first, so the pointer called here is set. Its signature
// and calling convention must match the replaced entry, because the module calls it as if it were
// that entry. The count comes before the call, so a request that fails counts too.
void *__cdecl CountedMalloc(size_t size)
{
    NoteAllocation();
    return g_malloc(size);
}
void *__cdecl CountedCalloc(size_t count, size_t size)
{
    NoteAllocation();
    return g_calloc(count, size);
}
void *__cdecl CountedRealloc(void *block, size_t size)
{
    // Counted even when the block shrinks or stays where it is.
    NoteAllocation();
    return g_realloc(block, size);
}
void *__cdecl CountedAlignedMalloc(size_t size, size_t alignment)
{
    NoteAllocation();
    return g_aligned_malloc(size, alignment);
}
void *__cdecl CountedAlignedRealloc(void *block, size_t size, size_t alignment)
{
    NoteAllocation();
    return g_aligned_realloc(block, size, alignment);
}
// Needs an entry of its own: the runtime's _strdup allocates inside the runtime, and that inner
// call does not pass through the module's import table.
char *__cdecl CountedStrdup(const char *text)
{
    NoteAllocation();
    return g_strdup(text);
}
// When a shared runtime's malloc turns to the system heap, that call is not counted a second time
// here, because only the module's own table is redirected. A module with the runtime linked into
// it imports no malloc, and its allocations show up here instead.
LPVOID WINAPI CountedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size)
{
    NoteAllocation();
    return g_heap_alloc(heap, flags, size);
}
LPVOID WINAPI CountedHeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T size)
{
    NoteAllocation();
    return g_heap_realloc(heap, flags, block, size);
}
HLOCAL WINAPI CountedLocalAlloc(UINT flags, SIZE_T size)
{
    NoteAllocation();
    return g_local_alloc(flags, size);
}
HGLOBAL WINAPI CountedGlobalAlloc(UINT flags, SIZE_T size)
{
    NoteAllocation();
    return g_global_alloc(flags, size);
}
// Reserving a range and then committing it in a second call counts as two.
LPVOID WINAPI CountedVirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protection)
{
    NoteAllocation();
    return g_virtual_alloc(address, size, type, protection);
}

struct Replacement {
    const char *name;
    void *counted;
    void **original;
};

// By name, whichever DLL the module imports it from (msvcrt, ucrtbase and
// its api-ms-win-crt forwarders, kernel32).
const Replacement REPLACEMENTS[] = {
    {"malloc", reinterpret_cast<void *>(CountedMalloc), reinterpret_cast<void **>(&g_malloc)},
    {"calloc", reinterpret_cast<void *>(CountedCalloc), reinterpret_cast<void **>(&g_calloc)},
    {"realloc", reinterpret_cast<void *>(CountedRealloc), reinterpret_cast<void **>(&g_realloc)},
    {"_aligned_malloc", reinterpret_cast<void *>(CountedAlignedMalloc),
     reinterpret_cast<void **>(&g_aligned_malloc)},
    {"_aligned_realloc", reinterpret_cast<void *>(CountedAlignedRealloc),
     reinterpret_cast<void **>(&g_aligned_realloc)},
    {"_strdup", reinterpret_cast<void *>(CountedStrdup), reinterpret_cast<void **>(&g_strdup)},
    {"HeapAlloc", reinterpret_cast<void *>(CountedHeapAlloc), reinterpret_cast<void **>(&g_heap_alloc)},
    {"HeapReAlloc", reinterpret_cast<void *>(CountedHeapReAlloc),
     reinterpret_cast<void **>(&g_heap_realloc)},
    {"LocalAlloc", reinterpret_cast<void *>(CountedLocalAlloc), reinterpret_cast<void **>(&g_local_alloc)},
    {"GlobalAlloc", reinterpret_cast<void *>(CountedGlobalAlloc),
     reinterpret_cast<void **>(&g_global_alloc)},
    {"VirtualAlloc", reinterpret_cast<void *>(CountedVirtualAlloc),
     reinterpret_cast<void **>(&g_virtual_alloc)},
};

// Null means the slot is left alone. The freeing functions have no row in the table, so blocks go
// straight back to where they came from.
const Replacement *ReplacementFor(const char *name)
{
    for (const Replacement &replacement : REPLACEMENTS)
        if (std::strcmp(replacement.name, name) == 0)
            return &replacement;
    return nullptr;
}

void Redirect(IMAGE_THUNK_DATA *slot, const Replacement &replacement)
{
    void *current = reinterpret_cast<void *>(slot->u1.Function);
    // Already redirected, as when the same module is watched twice. Saving the current value now
    // would make the counting function its own original, and its next call would recurse without
    // end.
    if (current == replacement.counted)
        return;
    *replacement.original = current;
    DWORD previous = 0;
    // The import table may be mapped read-only, so its page is made writable for the one store and
    // then put back. If that is refused, the slot still leads to the original function.
    if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &previous))
        return;
    slot->u1.Function = reinterpret_cast<DWORD_PTR>(replacement.counted);
    // The last argument only gives the call somewhere to put the old protection; it fails without
    // one.
    VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, previous, &previous);
}

} // namespace

void WatchAllocationsOf(const void *address_in_module)
{
    HMODULE module = nullptr;
    // The first flag makes the second argument an address inside the module instead of a name. The
    // second leaves the reference count alone, so no FreeLibrary is owed.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address_in_module), &module))
        return;
    // A module handle is the address its image is mapped at, and the offsets in the headers below
    // count from there.
    auto *base = reinterpret_cast<BYTE *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0)
        return;
    for (auto *dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         dll->Name != 0; ++dll) {
        if (dll->OriginalFirstThunk == 0) // no names left to read the entries by
            continue;
        // Two parallel arrays: one still leads to the function names, the other was filled by the
        // loader with their addresses. They must advance together, so that a name is matched with
        // its own slot.
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + dll->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + dll->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal holds a number, not an offset to a name; following it would
            // read an unrelated address.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto *named =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (const Replacement *replacement = ReplacementFor(reinterpret_cast<const char *>(named->Name)))
                Redirect(slots, *replacement);
        }
    }
}

} // namespace modhost::tools
