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
#include "failure_record.h"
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
// Upper bound for the trial load before the checks. RunCheck takes the smaller of this and the
// check timeout, so --timeout 5 probes with 5 seconds and --timeout 300 with 60.
constexpr double PROBE_TIMEOUT_SECONDS = 60.0;
constexpr double MAX_TIMEOUT_SECONDS = 86400.0;

// The range is tested before the cast to int, so a huge typed number is refused rather than
// narrowed.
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

// An empty text means no seed was given, and then the level decides: level 1 gets its fixed seed,
// the others one from the clock. RunCheck therefore has to parse the level first.
std::optional<uint64_t> ParseSeed(const std::string &text, int level, std::string *error)
{
    if (text.empty()) {
        if (level == 1)
            return LEVEL_ONE_SEED;
        // The remainder keeps the last twelve decimal digits of the clock's count:
        // 1700000000123456789 becomes 123456789. A typed seed is not shortened this way.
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
    // The default depends on the level, so this too needs the level parsed beforehand.
    if (text.empty())
        return DefaultCheckTimeout(level);
    const auto seconds = ParseDisplayedNumber(text);
    // Zero is refused, while the limit of 86400 itself is accepted; fractions such as 0.5 lie
    // within the range.
    if (!seconds || *seconds <= 0 || *seconds > MAX_TIMEOUT_SECONDS) {
        *error = "--timeout " + text + ": expected a number of seconds above 0, at most " +
                 std::to_string(static_cast<int>(MAX_TIMEOUT_SECONDS));
        return std::nullopt;
    }
    return *seconds;
}

// Kept of each check's module output with --verbose; the rest is counted.
constexpr int VERBOSE_LINES_KEPT = 1000;
const char *const TIMING_NOTE = "the figures depend on this machine and its load";
// Written once per JSON report, not per check. The words "the first three" are fixed text, while
// CheckJson cuts first_diagnostics at DIAGNOSTIC_LINES_KEPT, so a change to that constant has to
// be carried over here.
const char *const DIAGNOSTICS_NOTE =
    "diagnostic_lines counts the lines the module and its framework printed while a check ran "
    "(the stdout and stderr of the check's child, kept out of the tool's own): the module's own "
    "reports, which the hostile checks provoke on purpose, not the check's verdict; "
    "first_diagnostics holds the first three, diagnostics as many as were kept";

// "214 lines", or "more than 1000000 lines" once the log reached its cap.
std::string LineCount(const CheckResult &result)
{
    const std::string count = std::to_string(result.diagnostic_lines);
    const std::string lines = result.diagnostic_lines == 1 ? " line" : " lines";
    return (result.log_capped ? "more than " : "") + count + lines;
}

// Builds the last table column from the reason, the timing figures and a remark on the module's
// output, leaving out what is absent. With no reason, no timing and 214 captured lines it gives
// "ok [the module printed 214 lines; --verbose shows them]".
std::string Detail(const CheckResult &result, bool verbose)
{
    std::string detail = result.reason;
    // This one key stands for all three figures: a check that records ns_per_sample must record
    // the two denormal values as well, because the const lookups below need their keys to exist.
    if (result.timing.contains("ns_per_sample")) {
        char text[160];
        std::snprintf(text, sizeof text, "%.2f ns per sample; denormal-size input %.2f ns (%.2fx)",
                      result.timing["ns_per_sample"].get<double>(),
                      result.timing["denormal_ns_per_sample"].get<double>(),
                      result.timing["denormal_cost_ratio"].get<double>());
        detail = detail.empty() ? text : detail + "; " + text;
        detail += std::string("; ") + TIMING_NOTE;
    }
    // Tested before the diagnostics remark is added, so that a check with nothing else to tell
    // still reads "ok" in front of it.
    if (detail.empty())
        detail = "ok";
    if (result.output_captured && result.diagnostic_lines > 0)
        detail += " [the module printed " + LineCount(result) +
                  (verbose ? ", below]" : "; --verbose shows them]");
    return detail;
}

// Splits at newlines, which end a line rather than separate two: "a\nb\n" gives two entries, not
// three. An empty line in the middle is kept as an empty string.
json DiagnosticsList(const std::string &text)
{
    // Made an array explicitly, so that empty text is reported as [] and not as null.
    json lines = json::array();
    size_t from = 0;
    while (from < text.size()) {
        const size_t end = text.find('\n', from);
        const size_t stop = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(from, stop - from));
        // After a last line without a newline this is one past the size, which ends the loop.
        from = stop + 1;
    }
    return lines;
}

// --verbose: the kept lines beneath the row, and how many were not kept.
void PrintDiagnostics(FILE *out, const CheckResult &result)
{
    int shown = 0;
    for (const json &line : DiagnosticsList(result.diagnostics)) {
        std::fprintf(out, "    | %s\n", line.get<std::string>().c_str());
        ++shown;
    }
    // diagnostic_lines is the number printed and shown the number kept: with 1214 printed and 1000
    // kept the row ends in "and 214 more not kept".
    if (result.diagnostic_lines > shown)
        std::fprintf(out, "    | ... and %s%d more not kept\n", result.log_capped ? "more than " : "",
                     result.diagnostic_lines - shown);
}

// "PASSED: 17 checks", "FAILED: 2 of 17 (bad_rates, timing)", with the
// skipped ones counted after the failed.
std::string Summary(const std::vector<CheckResult> &results)
{
    std::string failed_names;
    int failed = 0;
    int skipped = 0;
    for (const CheckResult &result : results) {
        // failed++ answers the count before the increase, so the first name gets no comma in front
        // and each later one does.
        if (result.status == CheckStatus::FAIL)
            failed_names += (failed++ ? ", " : "") + result.name;
        else if (result.status == CheckStatus::SKIPPED)
            ++skipped;
    }
    const std::string all = std::to_string(results.size());
    // A skipped check spoils the result just as a failed one does, in step with AllPassed. With
    // bad_rates failed and two skipped out of 17, the line reads "FAILED: 3 of 17 (bad_rates, and
    // 2 skipped)".
    if (failed + skipped == 0)
        return "PASSED: " + all + (results.size() == 1 ? " check" : " checks");
    std::string named = failed_names;
    if (skipped > 0)
        named += (failed ? ", and " : "") + std::to_string(skipped) + " skipped";
    return "FAILED: " + std::to_string(failed + skipped) + " of " + all + " (" + named + ")";
}

void PrintTable(FILE *out, const std::vector<CheckResult> &results, bool verbose)
{
    // The widths are minimums, so a longer name pushes its row to the right instead of being cut.
    // The rows below use the same format and have to change with this one.
    std::fprintf(out, "%-24s %-13s %s\n", "CHECK", "RESULT", "DETAIL");
    for (const CheckResult &result : results) {
        std::fprintf(out, "%-24s %-13s %s\n", result.name.c_str(), StatusName(result.status),
                     Detail(result, verbose).c_str());
        // Without captured output there are no kept lines to show; an in-process module has
        // already written to the tool's own streams.
        if (verbose && result.output_captured)
            PrintDiagnostics(out, result);
        for (const std::string &file : result.saved_files)
            std::fprintf(out, "    saved %s\n", file.c_str());
        if (!result.not_saved.empty())
            std::fprintf(out, "    nothing saved: %s\n", result.not_saved.c_str());
    }
    std::fprintf(out, "%s\n", Summary(results).c_str());
}

// The first `count` lines of `text`.
std::string FirstLines(const std::string &text, int count)
{
    // Holds the index just past the last newline found, so the result keeps its final newline: two
    // lines of "a\nb\nc" give "a\nb\n". When the text has fewer lines, the search ends at npos and
    // the whole text is returned.
    size_t end = 0;
    for (int i = 0; i < count && end != std::string::npos; ++i) {
        end = text.find('\n', end);
        if (end != std::string::npos)
            ++end;
    }
    return end == std::string::npos ? text : text.substr(0, end);
}

// The kept lines appear twice in different shapes: first_diagnostics is a single string with
// newlines in it, diagnostics an array with one entry per line.
json CheckJson(const CheckResult &result)
{
    json check = {{"name", result.name},
                  {"status", StatusName(result.status)},
                  {"reason", result.reason},
                  {"details", result.details},
                  {"timing", result.timing}};
    if (result.output_captured) {
        check["diagnostic_lines"] = result.diagnostic_lines;
        check["diagnostics_capped"] = result.log_capped;
        check["first_diagnostics"] = FirstLines(result.diagnostics, DIAGNOSTIC_LINES_KEPT);
        check["diagnostics"] = DiagnosticsList(result.diagnostics);
    } else {
        // In-process the module's output went to the tool's own streams, uncounted.
        check["diagnostic_lines"] = nullptr;
    }
    // The match is by name, so renaming that check would drop the machine-dependent mark and the
    // note from the report.
    if (result.name == "timing") {
        check["machine_dependent"] = true;
        check["note"] = TIMING_NOTE;
    }
    // This key and not_saved exist only when there is something to say, so a reader of the report
    // must allow for their absence.
    if (!result.saved_files.empty())
        check["saved_files"] = result.saved_files;
    if (!result.not_saved.empty())
        check["not_saved"] = result.not_saved;
    check["seconds"] = result.seconds;
    return check;
}

json ToJson(const CheckRequest &request, const LibraryReport &library, int level, uint64_t seed,
            const std::vector<CheckResult> &results, bool passed)
{
    // An explicit array keeps "checks" a list even when there are no results.
    json checks = json::array();
    for (const CheckResult &result : results)
        checks.push_back(CheckJson(result));
    return {{"modhost_version", ModhostVersion()},
            {"library", request.library_path},
            {"version", library.version},
            {"plugs", library.plug_names},
            {"level", level},
            {"seed", seed},
            {"passed", passed},
            {"summary", Summary(results)},
            {"in_process", request.in_process},
            {"diagnostics_note", DIAGNOSTICS_NOTE},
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

// The report may be null only when the path is "-", since that branch returns before using it. For
// any other path it must be the file claimed earlier.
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
        // The stream lives in its own block so that it is closed before Commit renames the file,
        // which Windows refuses for an open one. Binary mode keeps newlines as they are on every
        // platform.
        std::ofstream out(report->TempPath(), std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing forces the buffered text out, so that a full disk shows here and not in the
        // destructor, which cannot report it. A failed open is caught here too, as the stream then
        // stays in its failed state.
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
    // The type behind uint64_t differs between platforms; the cast makes the argument match %llu
    // on each.
    const auto number = static_cast<unsigned long long>(seed);
    std::fprintf(out,
                 "modhost check %s: version %d, level %d, seed %llu (replay with --seed %llu)\n",
                 request.library_path.c_str(), library.version, level, number, number);
    if (request.in_process)
        std::fprintf(out, "in-process: the module's own output is not counted; it appears as it "
                          "is written\n");
    // Stdout is buffered when it goes to a pipe or a file. Without the flush the header could
    // appear after output that an in-process module writes by other means, or only once a long run
    // is over.
    std::fflush(out);
}

// A word as a shell reads it back: bare when plainly safe, else in double
// quotes, which a POSIX shell and Windows' cmd both take (a path with
// spaces or backslashes); in a POSIX shell's single quotes as a last resort.
std::string ShellWord(const std::string &word)
{
    const char *const SAFE = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:=+-";
    // An empty word has to be quoted, or it would vanish from the command line.
    if (!word.empty() && word.find_first_not_of(SAFE) == std::string::npos)
        return word;
    // These characters end the quotes or keep a special meaning inside them, in a POSIX shell or
    // in cmd. A path such as "My Modules/a.so" has none of them and only needs the double quotes.
    if (word.find_first_of("\"$`!%") == std::string::npos)
        return "\"" + word + "\"";
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the quotes, adds
    // an escaped quote and opens them again: it's $5 becomes 'it'\''s $5'.
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Takes the level and seed as resolved, not as typed, so that a run seeded from the clock can be
// repeated. The timeout and the choice of checks are added as typed, and only when given.
std::string ReplayCommand(const CheckRequest &request, int level, uint64_t seed)
{
    std::string command = "modhost check " + ShellWord(request.library_path) + " --level " +
                          std::to_string(level) + " --seed " +
                          std::to_string(static_cast<unsigned long long>(seed));
    if (!request.timeout.empty())
        command += " --timeout " + ShellWord(request.timeout);
    if (!request.only.empty())
        command += " --only " + ShellWord(request.only);
    if (!request.skip.empty())
        command += " --skip " + ShellWord(request.skip);
    return command;
}

// The page: the module as info shows it, then the JSON report's checks.
bool WriteHtml(PendingFile &page, const CheckRequest &request, json data, int level, uint64_t seed,
               std::string *error)
{
    // The data was passed by value, so what is added from here on reaches the page but not the
    // JSON report that RunCheck writes from the same content.
    if (const auto module = DescribeLibrary(request.library_path, error)) {
        data["module"] = {{"name", module->name},   {"unique_id", module->unique_id},
                          {"interface", module->interface}, {"about", module->about},
                          {"plugs", module->plugs}};
    } else {
        // A module that cannot be described does not stop the page: the error text takes the place
        // of its description, and the check results still follow.
        data["module"] = {{"error", *error}};
    }
    data["replay"] = ReplayCommand(request, level, seed);
    const std::string title = "modhost check " + request.library_path + ", level " +
                              std::to_string(level) + ", seed " +
                              std::to_string(static_cast<unsigned long long>(seed));
    return CommitHtmlReport(page, {"check", title, data}, error);
}

// ---- Choosing checks, and where failures are saved ----

void PrintList()
{
    std::printf("%-24s %-7s %s\n", "CHECK", "LEVELS", "WHAT IT CHECKS");
    for (const CheckListing &check : ListChecks())
        std::printf("%-24s %-7s %s\n", check.name, CHECK_LEVELS, check.what);
    std::printf("Every check runs at every level; a higher level drives more episodes, calls "
                "and rates.\n");
}

std::string CheckNames()
{
    std::string names;
    // The name is made a std::string because two C strings cannot be joined with +.
    for (const CheckListing &check : ListChecks())
        names += (names.empty() ? "" : ", ") + std::string(check.name);
    return names;
}

// The match is exact, including case and any spaces.
bool IsCheckName(const std::string &name)
{
    for (const CheckListing &check : ListChecks())
        if (name == check.name)
            return true;
    return false;
}

// "a,b,c" into names, each a check's.
std::optional<std::vector<std::string>> ParseNames(const std::string &option,
                                                   const std::string &text, std::string *error)
{
    std::vector<std::string> names;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        // Nothing is trimmed, so "a, b" looks up " b" and is refused. For "timing,bad_rates" the
        // comma is at 6: the first pass takes "timing" and the second starts at 7.
        const std::string name =
            text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // Catches "a,,b" and a comma at either end. After a final comma the start equals the
        // text's size, for which substr gives an empty string rather than throwing.
        if (name.empty()) {
            *error = option + " " + text + ": an empty name; give check names separated by commas";
            return std::nullopt;
        }
        if (!IsCheckName(name)) {
            *error = option + " " + name + ": no such check; the checks are " + CheckNames();
            return std::nullopt;
        }
        names.push_back(name);
        // The end is tested only after the last name has been checked and added, so the list
        // returned holds at least one name.
        if (comma == std::string::npos)
            return names;
        from = comma + 1;
    }
}

// The checks to run: every one, those of --only, less those of --skip.
std::optional<std::vector<std::string>> ChosenChecks(const CheckRequest &request,
                                                     std::string *error)
{
    // The checks are in the order typed after --only, or else in that of ListChecks. Skipping
    // comes second, so a name given to both options does not run.
    std::vector<std::string> chosen;
    if (!request.only.empty()) {
        const auto only = ParseNames("--only", request.only, error);
        if (!only)
            return std::nullopt;
        chosen = *only;
    } else {
        for (const CheckListing &check : ListChecks())
            chosen.push_back(check.name);
    }
    if (!request.skip.empty()) {
        const auto skip = ParseNames("--skip", request.skip, error);
        if (!skip)
            return std::nullopt;
        // std::remove moves the names that stay to the front and erase cuts off the rest, so
        // repeated names all go. Skipping a check that was not chosen changes nothing.
        for (const std::string &name : *skip)
            chosen.erase(std::remove(chosen.begin(), chosen.end(), name), chosen.end());
        // An empty choice must not get through: RunCheck leaves battery.names empty when every
        // check is chosen, so the two would look the same to the battery.
        if (chosen.empty()) {
            *error = "--skip " + request.skip + ": no check is left to run";
            return std::nullopt;
        }
    }
    return chosen;
}

// --save-failures DIR: made if missing and tried with a file of its own
// before any check runs, so that a folder that cannot take the files
// refuses the run instead of following it.
bool ClaimSaveFolder(const std::string &folder, std::string *error)
{
    if (folder.empty()) {
        *error = "--save-failures: the folder name is empty";
        return false;
    }
    if (!PrepareFailureFolder(folder, error)) {
        *error = "--save-failures " + folder + ": " + *error;
        return false;
    }
    return true;
}

// Uses the same two statuses as Summary, so that the answer and the printed line agree; a new
// status that should fail a run has to be added to both. Any other status passes, and so does an
// empty list.
bool AllPassed(const std::vector<CheckResult> &results)
{
    for (const CheckResult &result : results)
        if (result.status == CheckStatus::FAIL || result.status == CheckStatus::SKIPPED)
            return false;
    return true;
}

} // namespace

// The return value tells whether the command could do its work, and *passed what the checks found:
// failed checks still return true. False means a refusal or a report that could not be written,
// with the reason in *error. Since *passed is set before the reports are written, it counts only
// when the answer is true.
bool RunCheck(const CheckRequest &request, bool *passed, std::string *error)
{
    *passed = false;
    // Done before --list is looked at, so a misspelt name after --only or --skip is refused even
    // when only the list was asked for.
    const auto chosen = ChosenChecks(request, error);
    if (!chosen)
        return false;
    // Returns before the level, the library path and the output files are looked at, so listing
    // needs none of them.
    if (request.list) {
        PrintList();
        *passed = true;
        return true;
    }
    // The combination is refused rather than ignored, so that nobody relies on a limit that cannot
    // be enforced.
    if (request.in_process && !request.timeout.empty()) {
        *error = "--timeout " + request.timeout +
                 ": not with --in-process, where no child can be stopped";
        return false;
    }
    // Comes before the seed and the timeout, whose defaults depend on the level.
    const auto level = ParseLevel(request.level, error);
    if (!level)
        return false;
    const auto seed = ParseSeed(request.seed, *level, error);
    if (!seed)
        return false;
    const auto timeout = ParseTimeout(request.timeout, *level, error);
    if (!timeout)
        return false;
    // Tested before any output file is claimed, so a wrong path is refused without creating
    // anything.
    if (const std::string why = LibraryFileProblem(request.library_path); !why.empty()) {
        *error = FileRefusal(LIBRARY_FILE, request.library_path, why);
        return false;
    }
    // Stays null without --json and for "-", where the report goes to stdout. It is held here
    // until the end, so each early return below drops the claimed file uncommitted.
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
    if (!request.save_failures.empty() && !ClaimSaveFolder(request.save_failures, error))
        return false;
    // In-process the library is loaded here without a time limit. Otherwise a child probes it,
    // with the smaller of the check timeout and the probe's own limit.
    const LibraryReport library =
        request.in_process
            ? ProbeLibraryHere(request.library_path)
            : ProbeLibrary(request.library_path, std::min(*timeout, PROBE_TIMEOUT_SECONDS));
    // A library that brings its child down while loading is refused as info
    // refuses it: there is nothing to check.
    if (library.crashed) {
        *error = FileRefusal(LIBRARY_FILE, request.library_path, WhileLoading(library.error));
        return false;
    }
    // The library failed to load without crashing, so its own error is the reason, without the
    // wording used for a crash.
    if (!library.loaded) {
        *error = FileRefusal(LIBRARY_FILE, request.library_path, library.error);
        return false;
    }
    // With the JSON on stdout the table goes to stderr, so stdout stays JSON.
    FILE *table = request.json_path == "-" ? stderr : stdout;
    PrintHeader(table, request, library, *level, *seed);
    BatteryRequest battery;
    battery.library_path = request.library_path;
    battery.level = *level;
    battery.seed = *seed;
    battery.timeout_seconds = *timeout;
    // Names are passed on only for a choice shorter than the full list; otherwise battery.names
    // stays empty.
    if (chosen->size() < ListChecks().size())
        battery.names = *chosen;
    battery.in_process = request.in_process;
    // Some lines are kept even without --verbose, because first_diagnostics in the JSON is cut
    // from them.
    battery.lines_kept = request.verbose ? VERBOSE_LINES_KEPT : DIAGNOSTIC_LINES_KEPT;
    battery.save_folder = request.save_failures;
    const std::vector<CheckResult> results = RunBattery(battery);
    *passed = AllPassed(results);
    // Printed before the reports are written, so that the results can be seen even if writing one
    // of them fails.
    PrintTable(table, results, request.verbose);
    const json content = ToJson(request, library, *level, *seed, results, *passed);
    // The page comes before the JSON, so when it cannot be written the function returns and the
    // JSON report is not written either.
    if (page && !WriteHtml(*page, request, content, *level, *seed, error))
        return false;
    if (request.json_path.empty())
        return true;
    // The pointer is null when the path is "-", the one case in which WriteJson does not use it.
    return WriteJson(request.json_path, report.get(), content, error);
}

bool IsCheckChild(int argc, char **argv) { return IsChildProcess(argc, argv); }

// Passes AnswerChildRequest as the handler, which ties the child process to this command's checks.
void ServeCheckChild(int argc, char **argv) { ServeAsChild(argc, argv, AnswerChildRequest); }

} // namespace modhost::tools
