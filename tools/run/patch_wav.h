// A patch's "wav" source: a WAV file named relative to the patch.
#pragma once

#include <memory>
#include <string>

#include "signal_sources.h"

namespace modhost::tools {

// The file's first channel as a source of `shape`; `file` is taken as it is
// when absolute, else beside the patch. Null with *refusal naming the file in
// every command's words for a WAV file, or saying why libsndfile refused it
// or why it does not fit the run.
std::unique_ptr<SignalSource> ReadPatchWav(const std::string &file, const std::string &patch_folder,
                                           const StreamShape &shape, std::string *refusal);

} // namespace modhost::tools
