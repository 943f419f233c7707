// What every report page inlines, embedded at build time
// (tools/report/embed_assets.cmake): the charting library, dygraphs from
// Debian's libjs-dygraphs, with its licence; the page's own script and style.
#pragma once

namespace modhost::tools {

extern const char DYGRAPHS_JS[];
extern const char DYGRAPHS_CSS[];
extern const char DYGRAPHS_LICENCE[];
extern const char REPORT_JS[];
extern const char REPORT_CSS[];

} // namespace modhost::tools
