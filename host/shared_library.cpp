#include "shared_library.h"

#if defined(_WIN32)
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "windows_text.h"
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace modhost {

#if defined(_WIN32)

namespace {

// The machine a PE file is built for, from its headers; 0 when it is none.
uint16_t PeMachine(const std::string &path)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return 0;
    // Only the first 1024 bytes are read, so a file whose PE header lies further in counts as
    // none.
    unsigned char header[0x400] = {};
    const size_t got = std::fread(header, 1, sizeof header, file);
    std::fclose(file);
    // The four bytes at 0x3C, the last of the 0x40 needed here, hold the PE header's offset. The
    // minimum also keeps `got - 6` below from wrapping.
    if (got < 0x40 || header[0] != 'M' || header[1] != 'Z')
        return 0;
    const uint32_t pe = header[0x3C] | header[0x3D] << 8 | header[0x3E] << 16 |
                        static_cast<uint32_t>(header[0x3F]) << 24;
    // Leaves room for the four signature bytes and the two machine bytes, so the read at pe + 5
    // stays within what was read.
    if (pe > got - 6 || std::memcmp(header + pe, "PE\0\0", 4) != 0)
        return 0;
    return static_cast<uint16_t>(header[pe + 4] | header[pe + 5] << 8);
}

// Why LoadLibrary refused `path`, in a user's words where the code is vague.
std::string LoadFailure(const std::string &path, DWORD code)
{
    constexpr uint16_t MACHINE_I386 = 0x14C;
    constexpr uint16_t MACHINE_AMD64 = 0x8664;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return "no such file";
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return "a folder, not a DLL";
    if (code == ERROR_BAD_EXE_FORMAT) {
        const uint16_t machine = PeMachine(path);
        if (machine == 0)
            return "not a Windows DLL at all";
        if (machine == MACHINE_AMD64)
            return "a 64-bit DLL; this host loads 32-bit x86 DLLs only";
        if (machine != MACHINE_I386) {
            char text[96];
            std::snprintf(text, sizeof text, "a DLL for another processor (machine 0x%04X)",
                          machine);
            return text;
        }
        // Headers of a 32-bit DLL, and yet no image: a file cut short or damaged.
        return "a 32-bit DLL that Windows cannot load: it is damaged or cut short (error 193)";
    }
    // The loader catches a crash in the library's initialisation (its
    // DllMain or a static constructor) and answers this.
    if (code == ERROR_NOACCESS)
        return "crashed while loading: in its own initialisation (error 998)";
    if (code == ERROR_DLL_INIT_FAILED)
        return "failed while loading: its initialisation reported failure (error 1114)";
    return WindowsErrorText(code, path);
}

} // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::Open(const std::string &path, std::string *error)
{
    // A relative name would send LoadLibrary searching the system folders.
    char full[MAX_PATH];
    // The answer is 0 on failure and the size needed when the buffer is too short, hence both
    // tests; in either case the path is used as given.
    const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    const std::string where = length > 0 && length < MAX_PATH ? std::string(full, length) : path;
    // A failed load shows no dialog of its own.
    const UINT previous_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE handle = LoadLibraryA(where.c_str());
    // Read before SetErrorMode or any other call can replace the code.
    const DWORD code = GetLastError();
    // The error mode belongs to the whole process, so the earlier one is put back whether or not
    // the load succeeded.
    SetErrorMode(previous_mode);
    if (handle == nullptr) {
        if (error)
            *error = "cannot load '" + path + "': " + LoadFailure(where, code);
        return nullptr;
    }
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle, path));
}

SharedLibrary::~SharedLibrary() { FreeLibrary(static_cast<HMODULE>(m_handle)); }

void *SharedLibrary::Symbol(const char *name) const
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(m_handle), name));
}

std::string ExecutableDir()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, length);
    // Keeps the separator: "C:\a\b.exe" gives "C:\a\". With no separator, npos + 1 wraps to 0 and
    // the result is empty.
    return dir.substr(0, dir.find_last_of("\\/") + 1);
}

#else

std::unique_ptr<SharedLibrary> SharedLibrary::Open(const std::string &path, std::string *error)
{
    // A bare name would send dlopen searching the system paths.
    const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolved function fail here, with a message, instead of at its first
    // call. RTLD_LOCAL keeps same-named exports of several modules apart.
    void *handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (error) {
            // dlerror clears its message when read, so it is called once and kept; it may answer
            // null.
            const char *why = dlerror();
            *error = "cannot load '" + path + "': " + (why ? why : "unknown reason");
        }
        return nullptr;
    }
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle, path));
}

SharedLibrary::~SharedLibrary() { dlclose(m_handle); }

void *SharedLibrary::Symbol(const char *name) const { return dlsym(m_handle, name); }

std::string ExecutableDir()
{
    char path[PATH_MAX];
    // readlink adds no terminator and answers -1 on failure, so the string is built from the
    // length, and a failure gives an empty folder.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    std::string dir(path, length > 0 ? static_cast<size_t>(length) : 0);
    return dir.substr(0, dir.find_last_of('/') + 1);
}

#endif

} // namespace modhost
