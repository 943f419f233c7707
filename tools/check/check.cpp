// modhost check: runs the validator's checks against a module library and
// reports them as a table, and as JSON on request.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "check_battery.h"
#include "check_child.h"
#include "commands.h"
#include "file_problems.h"
#include "html_report.h"
#include "pending_file.h"
#include "plug_values.h"
#include "version.h"

namespace modhost::tools {

namespace {

using nlohmann::json;

// Level 1 replays the same run unless told otherwise; higher levels vary.
constexpr uint64_t LEVEL_ONE_SEED = 1;
constexpr double PROBE_TIMEOUT_SECONDS = 60.0;
constexpr double MAX_TIMEOUT_SECONDS = 86400.0;

std::optional<int> ParseLevel(const std::string &text, std::string *error)
{
    const auto level = ParseWholeNumber(text);
    if (!level || *level < MIN_CHECK_LEVEL || *level > MAX_CHECK_LEVEL) {
        *error = "--level " + text + ": expected a whole number from " +
                 std::to_string(MIN_CHECK_LEVEL) + " to " + std::to_string(MAX_CHECK_LEVEL);
        return std::nullopt;
    }
    return static_cast<int>(*level);
}

std::optional<uint64_t> ParseSeed(const std::string &text, int level, std::string *error)
{
    if (text.empty()) {
        if (level == 1)
            return LEVEL_ONE_SEED;
        return static_cast<uint64_t>(
                   std::chrono::system_clock::now().time_since_epoch().count()) %
               1000000000000ull;
    }
    const auto seed = ParseWholeNumber(text);
    if (!seed || *seed < 0) {
        *error = "--seed " + text + ": expected a whole number from 0 to " +
                 std::to_string(std::numeric_limits<int64_t>::max());
        return std::nullopt;
    }
    return static_cast<uint64_t>(*seed);
}

// Seconds each check may take before its child is killed.
std::optional<double> ParseTimeout(const std::string &text, int level, std::string *error)
{
    if (text.empty())
        return DefaultCheckTimeout(level);
    const auto seconds = ParseDisplayedNumber(text);
    if (!seconds || *seconds <= 0 || *seconds > MAX_TIMEOUT_SECONDS) {
        *error = "--timeout " + text + ": expected a number of seconds above 0, at most " +
                 std::to_string(static_cast<int>(MAX_TIMEOUT_SECONDS));
        return std::nullopt;
    }
    return *seconds;
}

std::string Detail(const CheckResult &result)
{
    std::string detail = result.reason;
    if (result.timing.contains("ns_per_sample")) {
        char text[160];
        std::snprintf(text, sizeof text, "%.2f ns per sample; denormal-size input %.2f ns (%.2fx)",
                      result.timing["ns_per_sample"].get<double>(),
                      result.timing["denormal_ns_per_sample"].get<double>(),
                      result.timing["denormal_cost_ratio"].get<double>());
        detail = detail.empty() ? text : detail + "; " + text;
    }
    if (detail.empty())
        detail = "ok";
    if (result.diagnostic_lines > 0)
        detail += " [" + std::to_string(result.diagnostic_lines) + " diagnostic lines on stderr]";
    return detail;
}

void PrintTable(FILE *out, const std::vector<CheckResult> &results)
{
    std::fprintf(out, "%-24s %-13s %s\n", "CHECK", "RESULT", "DETAIL");
    int failed = 0;
    for (const CheckResult &result : results) {
        std::fprintf(out, "%-24s %-13s %s\n", result.name.c_str(), StatusName(result.status),
                     Detail(result).c_str());
        if (result.status == CheckStatus::FAIL || result.status == CheckStatus::SKIPPED)
            ++failed;
    }
    std::fprintf(out, "%s: %d of %zu checks failed or skipped\n", failed ? "FAILED" : "PASSED",
                 failed, results.size());
}

json ToJson(const CheckRequest &request, const LibraryReport &library, int level, uint64_t seed,
            const std::vector<CheckResult> &results, bool passed)
{
    json checks = json::array();
    for (const CheckResult &result : results)
        checks.push_back({{"name", result.name},
                          {"status", StatusName(result.status)},
                          {"reason", result.reason},
                          {"details", result.details},
                          {"timing", result.timing},
                          {"diagnostic_lines", result.diagnostic_lines},
                          {"first_diagnostics", result.diagnostics},
                          {"seconds", result.seconds}});
    return {{"modhost_version", ModhostVersion()},
            {"library", request.library_path},
            {"version", library.version},
            {"plugs", library.plug_names},
            {"level", level},
            {"seed", seed},
            {"passed", passed},
            {"checks", checks}};
}

// The report is claimed before the checks run, so that one that cannot be
// written refuses the run instead of following it; it appears whole or not at all.
std::unique_ptr<PendingFile> ClaimReport(const std::string &path, std::string *error)
{
    auto report = PendingFile::Create(path, error);
    if (!report)
        *error = "--json: " + *error;
    return report;
}

bool WriteJson(const std::string &path, PendingFile *report, const json &content,
               std::string *error)
{
    const std::string text = content.dump(2) + "\n";
    if (path == "-") {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        return true;
    }
    {
        std::ofstream out(report->TempPath(), std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            *error = "--json: " + CannotWrite(path, "the report could not be written whole");
            return false;
        }
    }
    if (!report->Commit(error)) {
        *error = "--json: " + *error;
        return false;
    }
    return true;
}

void PrintHeader(FILE *out, const CheckRequest &request, const LibraryReport &library, int level,
                 uint64_t seed)
{
    const auto number = static_cast<unsigned long long>(seed);
    std::fprintf(out,
                 "modhost check %s: version %d, level %d, seed %llu (replay with --seed %llu)\n",
                 request.library_path.c_str(), library.version, level, number, number);
    std::fflush(out);
}

// A word as a shell reads it back: bare when plainly safe, else in double
// quotes, which a POSIX shell and Windows' cmd both take (a path with
// spaces or backslashes); in a POSIX shell's single quotes as a last resort.
std::string ShellWord(const std::string &word)
{
    const char *const SAFE = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:=+-";
    if (!word.empty() && word.find_first_not_of(SAFE) == std::string::npos)
        return word;
    if (word.find_first_of("\"$`!%") == std::string::npos)
        return "\"" + word + "\"";
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ReplayCommand(const CheckRequest &request, int level, uint64_t seed)
{
    std::string command = "modhost check " + ShellWord(request.library_path) + " --level " +
                          std::to_string(level) + " --seed " +
                          std::to_string(static_cast<unsigned long long>(seed));
    if (!request.timeout.empty())
        command += " --timeout " + ShellWord(request.timeout);
    return command;
}

// The page: the module as info shows it, then the JSON report's checks.
bool WriteHtml(PendingFile &page, const CheckRequest &request, json data, int level, uint64_t seed,
               std::string *error)
{
    if (const auto module = DescribeLibrary(request.library_path, error)) {
        data["module"] = {{"name", module->name},   {"unique_id", module->unique_id},
                          {"interface", module->interface}, {"about", module->about},
                          {"plugs", module->plugs}};
    } else {
        data["module"] = {{"error", *error}};
    }
    data["replay"] = ReplayCommand(request, level, seed);
    const std::string title = "modhost check " + request.library_path + ", level " +
                              std::to_string(level) + ", seed " +
                              std::to_string(static_cast<unsigned long long>(seed));
    return CommitHtmlReport(page, {"check", title, data}, error);
}

bool AllPassed(const std::vector<CheckResult> &results)
{
    for (const CheckResult &result : results)
        if (result.status == CheckStatus::FAIL || result.status == CheckStatus::SKIPPED)
            return false;
    return true;
}

} // namespace

bool RunCheck(const CheckRequest &request, bool *passed, std::string *error)
{
    *passed = false;
    const auto level = ParseLevel(request.level, error);
    if (!level)
        return false;
    const auto seed = ParseSeed(request.seed, *level, error);
    if (!seed)
        return false;
    const auto timeout = ParseTimeout(request.timeout, *level, error);
    if (!timeout)
        return false;
    if (const std::string why = LibraryFileProblem(request.library_path); !why.empty()) {
        *error = FileRefusal(LIBRARY_FILE, request.library_path, why);
        return false;
    }
    std::unique_ptr<PendingFile> report;
    if (!request.json_path.empty() && request.json_path != "-") {
        report = ClaimReport(request.json_path, error);
        if (!report)
            return false;
    }
    std::unique_ptr<PendingFile> page;
    if (!request.html_path.empty()) {
        page = ClaimHtmlReport(request.html_path, error);
        if (!page)
            return false;
    }
    const LibraryReport library =
        ProbeLibrary(request.library_path, std::min(*timeout, PROBE_TIMEOUT_SECONDS));
    // A library that brings its child down while loading is refused as info
    // refuses it: there is nothing to check.
    if (library.crashed) {
        *error = FileRefusal(LIBRARY_FILE, request.library_path, WhileLoading(library.error));
        return false;
    }
    if (!library.loaded) {
        *error = FileRefusal(LIBRARY_FILE, request.library_path, library.error);
        return false;
    }
    // With the JSON on stdout the table goes to stderr, so stdout stays JSON.
    FILE *table = request.json_path == "-" ? stderr : stdout;
    PrintHeader(table, request, library, *level, *seed);
    const std::vector<CheckResult> results =
        RunBattery({request.library_path, *level, *seed, *timeout});
    *passed = AllPassed(results);
    PrintTable(table, results);
    const json content = ToJson(request, library, *level, *seed, results, *passed);
    if (page && !WriteHtml(*page, request, content, *level, *seed, error))
        return false;
    if (request.json_path.empty())
        return true;
    return WriteJson(request.json_path, report.get(), content, error);
}

bool IsCheckChild(int argc, char **argv) { return IsChildProcess(argc, argv); }

void ServeCheckChild(int argc, char **argv) { ServeAsChild(argc, argv, AnswerChildRequest); }

} // namespace modhost::tools
