// What PendingFile's two systems share.
#include <filesystem>
#include <system_error>
#include <utility>

#include "pending_file.h"

namespace modhost::tools {

bool IsFolder(const std::string &path)
{
    // With an error code the query does not throw: a path that is missing or cannot be examined
    // counts as no folder.
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

std::string CannotWrite(const std::string &path, const std::string &why)
{
    return "cannot write '" + path + "': " + why;
}

std::unique_ptr<PendingFile> PendingFile::Create(const std::string &path, std::string *error)
{
    return Create(path, "", error);
}

PendingFile::PendingFile(std::string path, std::string temp_path)
    : m_path(std::move(path)), m_temp_path(std::move(temp_path))
{
}

std::string HiddenNameBeside(const std::string &path, const std::string &tail)
{
    const std::filesystem::path target(path);
    std::filesystem::path folder = target.parent_path();
    // A bare "out.wav" has no parent path; with the tail ".XXXXXX" it becomes ".out.wav.XXXXXX" in
    // the folder ".", while "a/out.wav" stays within "a".
    if (folder.empty())
        folder = ".";
    return (folder / ("." + target.filename().string() + tail)).string();
}

} // namespace modhost::tools
