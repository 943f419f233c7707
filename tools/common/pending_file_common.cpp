// What PendingFile's two systems share.
#include <filesystem>
#include <system_error>

#include "pending_file.h"

namespace modhost::tools {

bool IsFolder(const std::string &path)
{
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

} // namespace modhost::tools
