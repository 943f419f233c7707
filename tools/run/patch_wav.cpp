/*
 * Joins a relative name to the patch's folder, then hands the resulting path to ReadWavFileSource,
 * whose refusal passes through unchanged.
 */
#include "patch_wav.h"

#include <filesystem>

#include "file_problems.h"

namespace modhost::tools {

namespace fs = std::filesystem;

std::unique_ptr<SignalSource> ReadPatchWav(const std::string &file, const std::string &patch_folder,
                                           const StreamShape &shape, std::string *refusal)
{
    const fs::path path = fs::path(file).is_absolute() ? fs::path(file)
                                                       : fs::path(patch_folder) / file;
    // Asked before the file is decoded, so that a file that cannot be read gets the refusal
    // wording shared by the commands.
    if (const std::string problem = ReadProblem(path.string()); !problem.empty()) {
        *refusal = FileRefusal(WAV_FILE, path.string(), problem);
        return nullptr;
    }
    return ReadWavFileSource(path.string(), shape, refusal);
}

} // namespace modhost::tools
