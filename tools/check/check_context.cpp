/*
 * Helpers that print a rate, drive an instance through a run of automated calls and compare sets
 * of sample outputs. The ones that look for faults stop at the first and answer it as text, or an
 * empty string when there is none.
 */
#include "check_context.h"

#include <cstdio>
#include <cstring>

namespace modhost::tools::battery {

std::string RateText(float rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", rate);
    return text;
}
std::string Drive(CheckedInstance &instance, Automation &automation, int calls, int32_t count,
                  const CallRules &rules)
{
    for (int call = 0; call < calls; ++call) {
        // The automation moves before the call, so the call runs on the new values.
        automation.Step(count);
        if (std::string fault = instance.Run(count, rules); !fault.empty())
            return "call " + std::to_string(call + 1) + ": " + fault;
    }
    return "";
}

std::string CompareOutputs(const Outputs &left, const Outputs &right, const char *left_name,
                           const char *right_name)
{
    // Only samples both sides hold are compared. Comparing bytes tells 0.0 from -0.0 and lets
    // identical NaNs match, which == would not.
    for (size_t output = 0; output < left.size() && output < right.size(); ++output)
        for (size_t i = 0; i < left[output].size() && i < right[output].size(); ++i)
            if (std::memcmp(&left[output][i], &right[output][i], sizeof(float)) != 0) {
                char text[200];
                std::snprintf(text, sizeof text, "output %zu sample %zu is %.9g in %s and %.9g in %s",
                              output, i, left[output][i], left_name, right[output][i], right_name);
                return text;
            }
    return "";
}

std::string CompareOutputs(const CheckedInstance &a, const CheckedInstance &b)
{
    return CompareOutputs(a.LastOutputs(), b.LastOutputs(), "one instance", "the other");
}

} // namespace modhost::tools::battery
