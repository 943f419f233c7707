// Reports as one self-contained HTML page: the charting library, the page's
// script and style and the data (JSON) all inline, so the file opens from
// disk in any browser with no network. The page forbids itself any load from
// elsewhere (Content-Security-Policy), and writes what it drew into
// #report-status, which the browser test reads back.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "pending_file.h"

namespace modhost::tools {

// The kinds of page report.js draws: "signals" (render, run), "response",
// "check".
struct HtmlReport {
    std::string kind;
    std::string title;
    nlohmann::json data; // the kind's figures; the version is added
};

// The whole page.
std::string HtmlReportText(const HtmlReport &report);

// Checks an --html path before any work: false with *error naming it when it
// is empty, names a folder, or lies in a folder that does not exist.
bool CheckHtmlPath(const std::string &path, std::string *error);

// Claims the page's place before any work: a file under a temporary name
// beside `path` (see PendingFile), so that a report that cannot be written
// refuses the command before it runs. Null with *error saying why.
std::unique_ptr<PendingFile> ClaimHtmlReport(const std::string &path, std::string *error);

// Writes the page into its claimed file and gives it its name; a failure
// leaves no file, and *error says why.
bool CommitHtmlReport(PendingFile &file, const HtmlReport &report, std::string *error);

// The data of a report that this tool wrote earlier, when it is of `kind`;
// null with *error naming the file otherwise.
std::optional<nlohmann::json> ReadHtmlReportData(const std::string &path, const std::string &kind,
                                                 std::string *error);

} // namespace modhost::tools
