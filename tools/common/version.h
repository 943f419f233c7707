// The release's one version, set by project() in the top CMakeLists.txt and
// handed to the tool's sources as MODHOST_VERSION: --version, every --json
// and every HTML report carry it.
#pragma once

namespace modhost::tools {

inline const char *ModhostVersion() { return MODHOST_VERSION; }

} // namespace modhost::tools
