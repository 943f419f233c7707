// A file read whole, for the tests of the tool on either system.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace modhost::test_files {

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace modhost::test_files
