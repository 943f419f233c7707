// Where `run` finds a library that a patch names.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace modhost::tools {

// Where a library named in a patch is looked for: beside the patch file, and
// for a bare file name also in the folder of the modhost program.
std::vector<std::string> LibraryCandidates(const std::string &library,
                                           const std::string &patch_folder);

// The first candidate that is a file. Null with *refusal in every command's
// words for a library file: the problem of a folder or the like under the
// name, else "no such file" with the places looked in.
std::optional<std::string> FindPatchLibrary(const std::string &library,
                                            const std::string &patch_folder,
                                            std::string *refusal);

} // namespace modhost::tools
