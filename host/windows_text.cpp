/*
 * Turns Windows error codes and process exit codes into short texts and quotes command-line
 * arguments. WindowsErrorText fetches the system's message, has FillInserts put the subject in,
 * trims the end and appends the code. ExceptionExitText goes by a fixed table first, then by the
 * code's top bits. QuotedArgument works on its own, and nothing here keeps state between calls.
 */
#include "windows_text.h"

#include <windows.h>

#include <cstdio>

namespace modhost {

namespace {

struct ExceptionName {
    uint32_t code;
    const char *name;
};

// The exceptions a module can end its process with.
const ExceptionName EXCEPTION_NAMES[] = {
    {0xC0000005u, "access violation"},
    {0xC0000006u, "in-page error"},
    {0xC000001Du, "illegal instruction"},
    {0xC0000025u, "noncontinuable exception"},
    {0xC0000026u, "invalid disposition"},
    {0xC000008Cu, "array bounds exceeded"},
    {0xC000008Du, "floating-point denormal operand"},
    {0xC000008Eu, "floating-point division by zero"},
    {0xC000008Fu, "floating-point inexact result"},
    {0xC0000090u, "floating-point invalid operation"},
    {0xC0000091u, "floating-point overflow"},
    {0xC0000092u, "floating-point stack check"},
    {0xC0000093u, "floating-point underflow"},
    {0xC0000094u, "integer division by zero"},
    {0xC0000095u, "integer overflow"},
    {0xC0000096u, "privileged instruction"},
    {0xC00000FDu, "stack overflow"},
    {0xC0000135u, "a DLL it needs was not found"},
    {0xC0000139u, "an entry point it needs was not found"},
    {0xC0000142u, "DLL initialisation failed"},
    {0xC0000374u, "heap corruption"},
    {0xC0000409u, "stack buffer overrun"},
    {0x80000002u, "datatype misalignment"},
    {0x80000003u, "breakpoint"},
    {0x80000004u, "single step"},
    {0xE06D7363u, "unhandled C++ exception"},
};

// `message` with each insert (%1 to %99, with or without its !format!) as
// `subject`, and "%%" as "%".
std::string FillInserts(const std::string &message, const std::string &subject)
{
    std::string filled;
    for (size_t i = 0; i < message.size(); ++i) {
        // Tested before the inserts, so "%%1" gives the text "%1". At the last character compare
        // sees one character only and does not match.
        if (message.compare(i, 2, "%%") == 0) {
            filled += '%';
            ++i;
            continue;
        }
        // "%0" is no insert and is copied as it stands.
        const bool insert = message[i] == '%' && i + 1 < message.size() && message[i + 1] >= '1' &&
                            message[i + 1] <= '9';
        if (!insert) {
            filled += message[i];
            continue;
        }
        i += 1;
        while (i + 1 < message.size() && message[i + 1] >= '0' && message[i + 1] <= '9')
            ++i;
        // In "%1!s!" this moves i to the closing '!'; with no closing one, the first '!' stays as
        // text.
        if (i + 1 < message.size() && message[i + 1] == '!') {
            const size_t end = message.find('!', i + 2);
            if (end != std::string::npos)
                i = end;
        }
        // Appended without being scanned, so a '%' in the subject survives.
        filled += subject;
    }
    return filled;
}

} // namespace

std::string WindowsErrorText(uint32_t code, const std::string &subject)
{
    char text[512] = {};
    // No arguments are passed, so the inserts must be left in the text. On failure the length is 0
    // and the result falls back to "error N".
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       0, text, sizeof text, nullptr);
    std::string message = FillInserts(std::string(text, length), subject);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    if (message.empty())
        return "error " + std::to_string(code);
    return message + " (error " + std::to_string(code) + ")";
}

std::string ExceptionExitText(uint32_t exit_code)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(exit_code));
    // The table comes first: 0x80000003 has top bits 10 and would fail the mask test below.
    for (const ExceptionName &known : EXCEPTION_NAMES)
        if (known.code == exit_code)
            return std::string(known.name) + " (" + hex + ")";
    // Error and warning severities: an NTSTATUS, not a code a program chose.
    if ((exit_code & 0xC0000000u) == 0xC0000000u)
        return std::string("exception ") + hex;
    return "";
}

std::string QuotedArgument(const std::string &argument)
{
    // An empty argument needs quotes, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
        return argument;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        // Held back until the next character shows how many to write: a\"b becomes "a\\\"b".
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double only before a quote, which gets its own.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // Trailing backslashes stand before the closing quote; undoubled, the last would escape it.
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

} // namespace modhost
