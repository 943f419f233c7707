// --plot on Windows: the plots are drawn by Python with matplotlib, which a
// Windows user seldom has and which this build does not look for. It says
// so before any work, and points to the report that needs only a browser.
#include "plot.h"

namespace modhost::tools {

std::string PlotsUnavailable()
{
    return "the PNG plots are drawn by Python with matplotlib, which the Windows build of modhost "
           "does not start; --html writes a report that opens in any browser";
}

bool RunPlotScript(const std::vector<std::string> &, std::string *error)
{
    *error = "--plot: " + PlotsUnavailable();
    return false;
}

} // namespace modhost::tools
