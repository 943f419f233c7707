// Windows error codes as text for one-line messages. Windows builds only.
#pragma once

#include <cstdint>
#include <string>

namespace modhost {

// "The system cannot find the file specified (error 2)": the system's own
// words for a GetLastError code, then the code.
std::string WindowsErrorText(uint32_t code);

// What a process's exit code tells when an exception ended it, such as
// "access violation (0xC0000005)"; empty for an ordinary exit code.
std::string ExceptionExitText(uint32_t exit_code);

} // namespace modhost
