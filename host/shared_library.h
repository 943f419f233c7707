// Loads a plug-in library the way the host does: by path, with its exports
// looked up by undecorated name.
#pragma once

#include <memory>
#include <string>

namespace modhost {

class SharedLibrary {
public:
    // Null with *error set when the library cannot be loaded.
    static std::unique_ptr<SharedLibrary> Open(const std::string &path, std::string *error);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary &) = delete;
    SharedLibrary &operator=(const SharedLibrary &) = delete;

    // Null when the library has no export of that name.
    void *Symbol(const char *name) const;
    const std::string &Path() const { return m_path; }

private:
    SharedLibrary(void *handle, std::string path) : m_handle(handle), m_path(std::move(path)) {}
    void *m_handle;
    std::string m_path;
};

// The folder of the running program, ending in a separator: tests find the
// built modules beside themselves.
std::string ExecutableDir();

} // namespace modhost
