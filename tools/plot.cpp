/*
 * Answers every plot request with false and a message in *error, writing no file.
 */
#include "plot.h"

namespace modhost::tools {

bool PlotSignals(const std::vector<PlotChannel> &, double, const std::string &, std::string *error)
{
    *error = "plotting is not available yet";
    return false;
}

} // namespace modhost::tools
