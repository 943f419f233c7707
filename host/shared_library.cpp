#include "shared_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace modhost {

#if defined(_WIN32)

std::unique_ptr<SharedLibrary> SharedLibrary::Open(const std::string &path, std::string *error)
{
    HMODULE handle = LoadLibraryA(path.c_str());
    if (handle == nullptr) {
        if (error)
            *error = "cannot load '" + path + "' (error " + std::to_string(GetLastError()) + ")";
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
    return dir.substr(0, dir.find_last_of("\\/") + 1);
}

#else

std::unique_ptr<SharedLibrary> SharedLibrary::Open(const std::string &path, std::string *error)
{
    // A bare name would send dlopen searching the system paths.
    const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
    void *handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (error) {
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
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    std::string dir(path, length > 0 ? static_cast<size_t>(length) : 0);
    return dir.substr(0, dir.find_last_of('/') + 1);
}

#endif

} // namespace modhost
