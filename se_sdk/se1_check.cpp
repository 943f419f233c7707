#include "se1_check.h"

#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace se1 {

void ReportFailedCheck(const char *condition, const char *file, int line)
{
    char text[512];
    std::snprintf(text, sizeof text, "%s(%d): failed check: %s\n", file, line, condition);
    std::fputs(text, stderr);
    std::fflush(stderr);
#if defined(_WIN32)
    OutputDebugStringA(text);
#endif
}

} // namespace se1
