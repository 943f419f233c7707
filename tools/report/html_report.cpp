/*
 * Builds a report page as one string, writes it through a claimed file, and reads the data back
 * out of a page written earlier. HtmlReportText places the JSON between two fixed markers, and
 * ReadHtmlReportData searches for the same markers, so writer and reader must change together. A
 * caller claims the file with ClaimHtmlReport before its work and hands it to CommitHtmlReport
 * afterwards. Errors that concern the option start with "--html: " or name it.
 */
#include "html_report.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_problems.h"
#include "pending_file.h"
#include "report_assets.h"
#include "version.h"

namespace modhost::tools {

namespace {

// Scripts and styles inline, pictures as data: URLs, nothing else at all.
const char *const CONTENT_POLICY = "default-src 'none'; script-src 'unsafe-inline'; "
                                   "style-src 'unsafe-inline'; img-src data:";
// Also the search text of ReadHtmlReportData: a change to its spelling or attribute order makes
// reports written before unreadable.
const char *const DATA_OPEN = "<script type=\"application/json\" id=\"report-data\">";
const char *const DATA_CLOSE = "</script>";

// Works on single characters, so the "&" of an entity it has just added is not escaped again. The
// apostrophe passes through, which is why the attributes filled with it use double quotes.
std::string EscapedHtml(const std::string &text)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// JSON that cannot end its script element: "</" becomes "<\/", which JSON
// reads as the same text.
std::string ScriptSafeJson(const nlohmann::json &data)
{
    // Compact and pure ASCII; with the `replace` handler, bytes that are not valid UTF-8 become a
    // replacement character, where the default handler would throw.
    const std::string text = data.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    std::string safe;
    safe.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        safe += text[i];
        // The bound is tested first, so a "<" at the very end reads nothing past the text.
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/')
            safe += '\\';
    }
    return safe;
}

} // namespace

// Assembles the page in the order the browser runs it: error listeners in the head, then the data
// element, then the library, then the report script, which can thus use all that stands above it.
std::string HtmlReportText(const HtmlReport &report)
{
    // A copy, so the caller's report stays as it was. It must be an object or null, since a string
    // key on an array throws; "kind", "title" and "version" replace entries of the same name.
    nlohmann::json data = report.data;
    data["kind"] = report.kind;
    data["title"] = report.title;
    data["version"] = ModhostVersion();
    const std::string version = std::string("modhost ") + ModhostVersion();
    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") + CONTENT_POLICY +
            "\">\n";
    page += "<meta name=\"generator\" content=\"" + EscapedHtml(version) + "\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>" + EscapedHtml(report.title) + "</title>\n";
    page += std::string("<style>\n") + DYGRAPHS_CSS + "\n" + REPORT_CSS + "\n</style>\n";
    // First of all, so that an error anywhere after it is seen and reported.
    page += "<script>window.reportErrors = [];\n"
            "window.addEventListener('error', function (e) { reportErrors.push('error: ' + e.message); });\n"
            "window.addEventListener('unhandledrejection', function (e) {"
            " reportErrors.push('rejection: ' + e.reason); });\n"
            "document.addEventListener('securitypolicyviolation', function (e) {"
            " reportErrors.push('blocked: ' + e.blockedURI); });\n"
            "</script>\n</head>\n<body class=\"kind-" + report.kind + "\">\n";
    page += "<header><h1>" + EscapedHtml(report.title) + "</h1>\n<p class=\"generator\">" +
            EscapedHtml(version) + "</p></header>\n";
    page += "<main id=\"report\"><noscript>This report draws its charts with JavaScript.</noscript></main>\n";
    page += "<footer>Made by " + EscapedHtml(version) +
            ". Charts drawn with dygraphs 2.2.1 (MIT licence, in this file's source).</footer>\n";
    page += "<div id=\"report-status\" data-state=\"pending\" hidden></div>\n";
    page += DATA_OPEN + ScriptSafeJson(data) + DATA_CLOSE + "\n";
    page += std::string("<script>\n/* dygraphs 2.2.1, from Debian's libjs-dygraphs:\n") +
            DYGRAPHS_LICENCE + "*/\n" + DYGRAPHS_JS + "\n</script>\n";
    page += std::string("<script>\n") + REPORT_JS + "\n</script>\n</body>\n</html>\n";
    return page;
}

bool CheckHtmlPath(const std::string &path, std::string *error)
{
    // The empty test comes first because back() on an empty string is undefined.
    if (path.empty() || path.back() == '/') {
        *error = "--html '" + path + "': expected the name of a file";
        return false;
    }
    if (IsFolder(path)) {
        *error = "--html: " + CannotWrite(path, "it names a folder, not a file");
        return false;
    }
    // "out/r.html" gives "out", which must exist; a bare "r.html" gives an empty parent, meaning
    // the current folder, and needs no test.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (!folder.empty() && !IsFolder(folder)) {
        *error = "--html: " + CannotWrite(path, "there is no folder '" + folder + "'");
        return false;
    }
    return true;
}

std::unique_ptr<PendingFile> ClaimHtmlReport(const std::string &path, std::string *error)
{
    if (!CheckHtmlPath(path, error))
        return nullptr;
    auto file = PendingFile::Create(path, error);
    // Puts the option's name before the reason that Create gave.
    if (!file)
        *error = "--html: " + *error;
    return file;
}

bool CommitHtmlReport(PendingFile &file, const HtmlReport &report, std::string *error)
{
    {
        // The inner block closes the stream before Commit, so the file is complete and no longer
        // open when it is given its name.
        std::ofstream out(file.TempPath(), std::ios::binary | std::ios::trunc);
        out << HtmlReportText(report);
        // Flushing brings out errors still hidden in the buffer, such as a full disk. A stream
        // that failed to open fails this test too.
        if (!out.flush()) {
            *error = "--html: " + CannotWrite(file.Path(), "the report could not be written whole");
            return false;
        }
    }
    if (!file.Commit(error)) {
        *error = "--html: " + *error;
        return false;
    }
    return true;
}

// Takes the text between the two markers, parses it and accepts it only as an object of the wanted
// kind. A page with no markers, broken JSON and a report of another kind get the same error.
std::optional<nlohmann::json> ReadHtmlReportData(const std::string &path, const std::string &kind,
                                                 std::string *error)
{
    if (const std::string problem = ReadProblem(path); !problem.empty()) {
        *error = FileRefusal(REPORT_FILE, path, problem);
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    const size_t open = page.find(DATA_OPEN);
    // A missing opening marker is carried on as npos through `start` and `close`, so one test of
    // `close` covers both markers.
    const size_t start = open == std::string::npos ? open : open + std::string(DATA_OPEN).size();
    // The first closing tag after the data is the right one, because ScriptSafeJson left no "</"
    // inside the JSON.
    const size_t close = open == std::string::npos ? open : page.find(DATA_CLOSE, start);
    nlohmann::json data;
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    if (close != std::string::npos)
        data = nlohmann::json::parse(page.substr(start, close - start), nullptr, false);
    // The order matters: "kind" is looked up after the value is known to be an object that
    // contains it, so the lookup adds no key.
    if (close == std::string::npos || data.is_discarded() || !data.is_object() ||
        !data.contains("kind") || data["kind"] != kind) {
        *error = "'" + path + "' is no " + kind + " report written by modhost --html";
        return std::nullopt;
    }
    return data;
}

} // namespace modhost::tools
