// Texts of Windows: error codes for one-line messages, and command lines.
// Windows builds only.
#pragma once

#include <cstdint>
#include <string>

namespace modhost {

// "The system cannot find the file specified (error 2)": the system's own
// words for a GetLastError code, then the code. Placeholders in them ("%1 is
// not a valid Win32 application") are filled with `subject`, the file or
// thing the failed call was about.
std::string WindowsErrorText(uint32_t code, const std::string &subject = "it");

// What a process's exit code tells when an exception ended it, such as
// "access violation (0xC0000005)"; empty for an ordinary exit code.
std::string ExceptionExitText(uint32_t exit_code);

// One argument of a command line, quoted so that the C runtime and
// CommandLineToArgvW read it back unchanged.
std::string QuotedArgument(const std::string &argument);

} // namespace modhost
