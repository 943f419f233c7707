/*
 * Turns a library name from a patch into the paths it may stand for, then picks the first that is
 * a regular file. FindPatchLibrary gets its list from LibraryCandidates and puts the whole list
 * into the refusal when nothing is there.
 */
#include "library_search.h"

#include <filesystem>

#include "file_problems.h"
#include "shared_library.h"

namespace modhost::tools {

namespace fs = std::filesystem;

namespace {

std::string Names(const std::vector<std::string> &names)
{
    std::string joined;
    for (const std::string &name : names)
        joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

} // namespace

std::vector<std::string> LibraryCandidates(const std::string &library,
                                           const std::string &patch_folder)
{
    const fs::path path(library);
    if (path.is_absolute())
        return {library};
    std::vector<std::string> candidates = {(fs::path(patch_folder) / path).string()};
    // A name with a folder in it is tried beside the patch alone. ExecutableDir() is joined as
    // plain text, with no separator added here.
    if (!path.has_parent_path())
        candidates.push_back(ExecutableDir() + library);
    return candidates;
}

std::optional<std::string> FindPatchLibrary(const std::string &library,
                                            const std::string &patch_folder,
                                            std::string *refusal)
{
    const std::vector<std::string> candidates = LibraryCandidates(library, patch_folder);
    // All candidates are tried as files first, so a folder of that name beside the patch does not
    // hide a real library further on.
    for (const std::string &candidate : candidates)
        if (fs::is_regular_file(candidate))
            return candidate;
    // A folder or the like under the name: its problem, in every command's words.
    for (const std::string &candidate : candidates)
        if (fs::exists(candidate)) {
            *refusal = FileRefusal(LIBRARY_FILE, candidate, ReadProblem(candidate));
            return std::nullopt;
        }
    *refusal = FileRefusal(LIBRARY_FILE, library, "no such file; looked for " + Names(candidates));
    return std::nullopt;
}

} // namespace modhost::tools
