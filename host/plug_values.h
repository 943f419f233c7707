// Putting a plug value into a version-2 instance. What a value is and how a
// text becomes one is plug_text.h, shared with the command line.
#pragma once

#include "plug_text.h"
#include "v2_host.h"

namespace modhost {

// Writes the value into an instance's buffer or plug variable.
void ApplyPlugValue(V2Instance &instance, const PlugInfo &plug, const PlugValue &value);

} // namespace modhost
