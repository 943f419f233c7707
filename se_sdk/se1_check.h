// Framework checks of the host's contract. A failed check reports one line
// naming the condition as written, the source file and the line, then the
// operation goes on as its caller decides: the host gets no error channel.
#pragma once

namespace se1 {

void ReportFailedCheck(const char *condition, const char *file, int line);

} // namespace se1

#if defined(__FILE_NAME__)
#define SE1_SOURCE_FILE __FILE_NAME__
#else
#define SE1_SOURCE_FILE __FILE__
#endif

// Evaluates to the condition's truth so callers can decide how to go on.
#define SE1_CHECK(condition)                                                        \
    ((condition) ? true                                                             \
                 : (::se1::ReportFailedCheck(#condition, SE1_SOURCE_FILE, __LINE__), false))
