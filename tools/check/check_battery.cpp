// The battery: its checks in order, each run in a child of its own and read
// back from the child's answer, and the probe of a library.
#include "check_battery.h"

#include <chrono>
#include <exception>
#include <functional>

#include "check_child.h"
#include "check_context.h"
#include "file_problems.h"

namespace modhost::tools {

namespace {

using namespace battery;

struct CheckEntry {
    const char *name;
    std::function<std::string(CheckContext &)> body;
};

const std::vector<CheckEntry> &Checks()
{
    static const std::vector<CheckEntry> checks = {
        {"open_close", CheckOpenClose},
        {"sample_rates", CheckSampleRates},
        {"bad_rates", CheckBadRates},
        {"block_sizes", CheckBlockSizes},
        {"block_partition", CheckBlockPartition},
        {"pin_counts", CheckPinCounts},
        {"automation", [](CheckContext &c) { return CheckAutomation(c, false); }},
        {"hostile_automation", [](CheckContext &c) { return CheckAutomation(c, true); }},
        {"events", CheckEvents},
        {"resume", CheckResume},
        {"two_instances", CheckTwoInstances},
        {"same_input_same_output", CheckSameInputSameOutput},
        {"many_instances", CheckManyInstances},
        {"threads", CheckThreads},
        {"no_allocation", CheckAllocation},
        {"timing", CheckTiming},
        {"sleep", CheckSleep},
    };
    return checks;
}

uint64_t CheckSeed(uint64_t seed, const std::string &name)
{
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (char c : name)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash ^ (seed * 0x9E3779B97F4A7C15ull);
}

// In the child: loads the library anew, runs the check, answers its JSON.
std::string RunCheckInChild(const BatteryRequest &request, const CheckEntry &entry)
{
    std::string error;
    auto library = CheckedLibrary::Load(request.library_path, &error);
    if (!library)
        return json{{"fault", "the library did not load: " + error}}.dump();
    CheckContext context{*library, request.level, Random(CheckSeed(request.seed, entry.name))};
    std::string fault;
    try {
        fault = entry.body(context);
    } catch (const std::exception &e) {
        fault = e.what();
    }
    return json{{"fault", fault},
                {"not_measured", context.not_measured},
                {"details", context.details},
                {"timing", context.timing}}
        .dump();
}

// In the child: the library's version and plug names.
std::string ProbeInChild(const std::string &path)
{
    std::string error;
    auto library = CheckedLibrary::Load(path, &error);
    if (!library)
        return json{{"error", error}}.dump();
    json names = json::array();
    for (const PlugInfo &plug : library->Plugs())
        names.push_back(plug.name);
    return json{{"version", library->Version()}, {"plugs", names}}.dump();
}

// The words a child gets: "probe PATH", or "check PATH LEVEL SEED NAME".
const char *const PROBE_REQUEST = "probe";
const char *const CHECK_REQUEST = "check";

std::vector<std::string> CheckRequestWords(const BatteryRequest &request, const CheckEntry &entry)
{
    return {CHECK_REQUEST, request.library_path, std::to_string(request.level),
            std::to_string(request.seed), entry.name};
}

CheckResult RunOne(const BatteryRequest &request, const CheckEntry &entry)
{
    CheckResult result;
    result.name = entry.name;
    const auto start = std::chrono::steady_clock::now();
    const double timeout = request.timeout_seconds > 0 ? request.timeout_seconds
                                                       : DefaultCheckTimeout(request.level);
    const ChildOutcome outcome = RunInChild(CheckRequestWords(request, entry), timeout);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.diagnostic_lines = outcome.diagnostic_lines;
    result.diagnostics = outcome.diagnostics;
    if (!outcome.completed) {
        result.status = CheckStatus::FAIL;
        result.reason = outcome.failure;
        return result;
    }
    const json answer = json::parse(outcome.answer, nullptr, false);
    if (answer.is_discarded()) {
        result.status = CheckStatus::FAIL;
        result.reason = "the check's child answered no readable result";
        return result;
    }
    result.reason = answer.value("fault", "");
    result.details = answer.value("details", json::object());
    result.timing = answer.value("timing", json::object());
    if (answer.value("not_measured", false))
        result.status = CheckStatus::NOT_MEASURED;
    else
        result.status = result.reason.empty() ? CheckStatus::PASS : CheckStatus::FAIL;
    return result;
}

} // namespace

const char *StatusName(CheckStatus status)
{
    switch (status) {
    case CheckStatus::PASS: return "PASS";
    case CheckStatus::FAIL: return "FAIL";
    case CheckStatus::NOT_MEASURED: return "NOT MEASURED";
    case CheckStatus::SKIPPED: return "SKIPPED";
    }
    return "?";
}

double DefaultCheckTimeout(int level) { return 20.0 + 20.0 * level; }

LibraryReport ProbeLibrary(const std::string &path, double timeout_seconds)
{
    LibraryReport report;
    const ChildOutcome outcome = RunInChild({PROBE_REQUEST, path}, timeout_seconds);
    if (!outcome.completed) {
        report.crashed = true;
        report.error = outcome.failure;
        return report;
    }
    const json answer = json::parse(outcome.answer, nullptr, false);
    if (answer.is_discarded() || answer.contains("error")) {
        report.error = answer.is_discarded() ? "no readable answer" : answer.value("error", "");
        return report;
    }
    report.loaded = true;
    report.version = answer.value("version", 0);
    for (const auto &name : answer["plugs"])
        report.plug_names.push_back(name.get<std::string>());
    return report;
}

bool LoadsInAChild(const std::string &path, std::string *error)
{
    // Loading takes milliseconds; one still loading after this hangs.
    constexpr double LOAD_TIMEOUT_SECONDS = 10.0;
    const LibraryReport probe = ProbeLibrary(path, LOAD_TIMEOUT_SECONDS);
    if (probe.crashed) {
        *error = FileRefusal(LIBRARY_FILE, path, WhileLoading(probe.error));
        return false;
    }
    return true;
}

std::optional<LoadedModule> LoadProbedModule(const std::string &path, std::string *error)
{
    if (!LoadsInAChild(path, error))
        return std::nullopt;
    return LoadModule(path, error);
}

std::vector<CheckResult> RunBattery(const BatteryRequest &request)
{
    std::vector<CheckResult> results;
    bool opens = true;
    for (const CheckEntry &entry : Checks()) {
        if (!opens) {
            CheckResult skipped;
            skipped.name = entry.name;
            skipped.status = CheckStatus::SKIPPED;
            skipped.reason = "needs a module that passes open_close";
            results.push_back(skipped);
            continue;
        }
        results.push_back(RunOne(request, entry));
        if (results.front().status == CheckStatus::FAIL)
            opens = false;
    }
    return results;
}

std::string AnswerChildRequest(const std::vector<std::string> &request)
{
    if (request.size() == 2 && request[0] == PROBE_REQUEST)
        return ProbeInChild(request[1]);
    if (request.size() == 5 && request[0] == CHECK_REQUEST) {
        const BatteryRequest battery{request[1], std::stoi(request[2]), std::stoull(request[3])};
        for (const CheckEntry &entry : Checks())
            if (entry.name == request[4])
                return RunCheckInChild(battery, entry);
    }
    return ""; // no answer: the parent reports a child that ended early
}

} // namespace modhost::tools
