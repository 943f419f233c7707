// A plug as a module describes it to the host, in either interface version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace modhost {

// A plug as the module described it, texts copied.
struct PlugInfo {
    int32_t index = 0;
    void *variable = nullptr;
    int32_t direction = 0;
    int32_t datatype = 0;
    std::string name;
    std::optional<std::string> default_value;
    std::optional<std::string> range_text;
    int32_t flags = 0;
};

} // namespace modhost
