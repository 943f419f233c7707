// The battery: its checks in order, each run in a child of its own and read
// back from the child's answer, and the probe of a library.
#include "check_battery.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>

#include "check_child.h"
#include "check_context.h"
#include "failure_record.h"
#include "file_problems.h"

namespace modhost::tools {

namespace {

using namespace battery;

// The name is more than a label: it selects the check in RunBattery, travels to the child as a
// request word and is hashed into the seed, so renaming a check also changes the random sequence
// it runs with.
struct CheckEntry {
    const char *name;
    const char *what; // for --list
    std::function<std::string(CheckContext &)> body;
};

const std::vector<CheckEntry> &Checks()
{
    // open_close has to stay first, since RunBattery skips only the entries that follow its
    // failure.
    static const std::vector<CheckEntry> checks = {
        {"open_close", "instances closed unopened, opened and closed over and over, closed in reverse order",
         CheckOpenClose},
        {"sample_rates", "rates from 8000 to 192000 samples per second", CheckSampleRates},
        {"bad_rates", "rates 0, -44100, NaN, 1e9 and infinity: the module survives and writes its outputs",
         CheckBadRates},
        {"block_sizes", "blocks of 1 to 4096 samples, bad block sizes announced, lengths that change per call",
         CheckBlockSizes},
        {"block_partition", "one run cut into calls in different ways gives the same output, bit for bit",
         CheckBlockPartition},
        {"pin_counts", "host pin counts below, equal to and above the plug count", CheckPinCounts},
        {"automation", "random plug values within range, changed at random places in a block",
         [](CheckContext &c) { return CheckAutomation(c, false); }},
        {"hostile_automation", "NaN, infinities, huge and subnormal inputs; outputs recover once inputs do",
         [](CheckContext &c) { return CheckAutomation(c, true); }},
        {"events", "event bursts: one time stamp, block edges, the past, missing pins, unknown kinds",
         CheckEvents},
        {"resume", "events ahead, then the host clock jumps and the module resumes", CheckResume},
        {"two_instances", "two instances at different rates, driven in turn", CheckTwoInstances},
        {"same_input_same_output", "two instances fed the same input give the same output, bit for bit",
         CheckSameInputSameOutput},
        {"many_instances", "64 instances opened and closed in turn, each giving what one alone gives",
         CheckManyInstances},
        {"threads", "instances opened and closed on another thread while two are processed",
         CheckThreads},
        {"no_allocation", "no heap allocation during process calls", CheckAllocation},
        {"timing", "cost per sample, and of subnormal-size input against normal (the figures depend on the machine)",
         CheckTiming},
        {"sleep", "outputs hold while the module sleeps; no sleep with an event pending", CheckSleep},
    };
    return checks;
}

// Gives each check a random sequence that depends on the seed and its own name alone, so running a
// selection of checks leaves their sequences as they are in a full run.
uint64_t CheckSeed(uint64_t seed, const std::string &name)
{
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (char c : name)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // Unsigned multiplication wraps, so any seed will do. The multiplier is odd, so for one name
    // two different seeds never give the same result; seed 0 leaves the name's hash as it is.
    return hash ^ (seed * 0x9E3779B97F4A7C15ull);
}

// In the child: loads the library anew, runs the check, answers its JSON.
std::string RunCheckInChild(const BatteryRequest &request, const CheckEntry &entry)
{
    std::string error;
    auto library = CheckedLibrary::Load(request.library_path, &error);
    // A refused library is answered as a fault like any other, so the parent reports FAIL with
    // this reason and fills in defaults for the keys left out.
    if (!library)
        return json{{"fault", "the library did not load: " + error}}.dump();
    // The context holds the library by reference, so the library has to outlive it.
    CheckContext context{*library, request.level, Random(CheckSeed(request.seed, entry.name))};
    const bool saving = !request.save_folder.empty();
    // A journal too in a child, whose crash or hang would take the history along.
    RecordHistories(saving && std::string(entry.name) != "timing",
                    request.in_process ? "" : request.save_folder, entry.name);
    std::string fault;
    // CheckContext::NewInstance throws when the module makes no instance; caught here, that
    // becomes the check's fault and an answer still goes out. What does not derive from
    // std::exception passes on, in a child to ServeAsChild, which ends the process with exit code
    // 70.
    try {
        fault = entry.body(context);
    } catch (const std::exception &e) {
        fault = e.what();
    }
    // RunOne reads these keys by the same names, so the two have to change together.
    json answer = {{"fault", fault},
                   {"not_measured", context.not_measured},
                   {"details", context.details},
                   {"timing", context.timing}};
    // The keys SaveFailure returns are merged into the answer, where TakeSaved looks for "saved"
    // and "not_saved".
    if (saving && !fault.empty())
        answer.update(SaveFailure(request.save_folder, entry.name, request.library_path, fault));
    RecordHistories(false);
    return answer.dump();
}

// In the child: the library's version and plug names.
std::string ProbeInChild(const std::string &path)
{
    std::string error;
    auto library = CheckedLibrary::Load(path, &error);
    // ReadProbe takes the mere presence of "error" for a refusal, so the answer for a loaded
    // library must not carry that key.
    if (!library)
        return json{{"error", error}}.dump();
    // Made an array from the start, so that a module without plugs answers [] and not null.
    json names = json::array();
    for (const PlugInfo &plug : library->Plugs())
        names.push_back(plug.name);
    return json{{"version", library->Version()}, {"plugs", names}}.dump();
}

// The words a child gets: "probe PATH", or "check PATH LEVEL SEED NAME".
const char *const PROBE_REQUEST = "probe";
const char *const CHECK_REQUEST = "check";

// AnswerChildRequest reads these words by position, so the order is fixed. Level 2, seed 7 and the
// check "sleep" give check, PATH, 2, 7, sleep.
std::vector<std::string> CheckRequestWords(const BatteryRequest &request, const CheckEntry &entry)
{
    std::vector<std::string> words = {CHECK_REQUEST, request.library_path,
                                      std::to_string(request.level), std::to_string(request.seed),
                                      entry.name};
    // Added only when set: the number of words, five or six, is what tells the child whether to
    // save.
    if (!request.save_folder.empty())
        words.push_back(request.save_folder);
    return words;
}

// --in-process: the check runs here, its module output goes straight to
// the tool's streams, and a crash or hang is the tool's.
ChildOutcome RunHere(const BatteryRequest &request, const CheckEntry &entry)
{
    ChildOutcome outcome;
    outcome.answer = RunCheckInChild(request, entry);
    outcome.completed = true;
    return outcome;
}

// What --save-failures wrote, or why it wrote nothing.
void TakeSaved(const json &answer, CheckResult *result)
{
    // Both keys may be absent, as after a check that passed; the result then gets no files and an
    // empty reason.
    for (const auto &file : answer.value("saved", json::array()))
        result->saved_files.push_back(file.get<std::string>());
    result->not_saved = answer.value("not_saved", "");
}

// Turns one outcome into a result in three stages: a child that did not complete, an answer that
// is no JSON, and last the fault the check itself answered.
CheckResult RunOne(const BatteryRequest &request, const CheckEntry &entry)
{
    CheckResult result;
    result.name = entry.name;
    const auto start = std::chrono::steady_clock::now();
    // Zero or a negative value picks the level's default. The limit binds a child only; RunHere
    // takes none.
    const double timeout = request.timeout_seconds > 0 ? request.timeout_seconds
                                                       : DefaultCheckTimeout(request.level);
    const ChildOutcome outcome =
        request.in_process ? RunHere(request, entry)
                           : RunInChild(CheckRequestWords(request, entry), timeout,
                                        request.lines_kept);
    // For a child this covers starting the process and loading the library as well as the check.
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.diagnostic_lines = outcome.diagnostic_lines;
    result.diagnostics = outcome.diagnostics;
    result.output_captured = !request.in_process;
    result.log_capped = outcome.log_capped;
    // A child that crashed or hung never got to SaveFailure, so its failure is saved here from the
    // journal it left. RunHere's outcomes are marked completed and do not come this way.
    if (!outcome.completed) {
        result.status = CheckStatus::FAIL;
        result.reason = outcome.failure;
        if (!request.save_folder.empty())
            TakeSaved(SaveFromJournal(request.save_folder, entry.name, request.library_path,
                                      outcome.failure),
                      &result);
        return result;
    }
    // A child that completed has already saved any fault itself, so its journal is dropped whether
    // the check passed or failed.
    if (!request.save_folder.empty())
        RemoveJournal(request.save_folder, entry.name);
    // The last argument turns exceptions off: text that does not parse gives a discarded value,
    // tested next, instead of a throw.
    const json answer = json::parse(outcome.answer, nullptr, false);
    if (answer.is_discarded()) {
        result.status = CheckStatus::FAIL;
        result.reason = "the check's child answered no readable result";
        return result;
    }
    result.reason = answer.value("fault", "");
    result.details = answer.value("details", json::object());
    result.timing = answer.value("timing", json::object());
    // This comes before the fault: a check that sets not_measured and also answers a text is
    // NOT_MEASURED, with the text kept as its reason.
    if (answer.value("not_measured", false))
        result.status = CheckStatus::NOT_MEASURED;
    else
        result.status = result.reason.empty() ? CheckStatus::PASS : CheckStatus::FAIL;
    TakeSaved(answer, &result);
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
    // Reached only by a value outside the enum. With no default case, a compiler can warn when a
    // new status is not named above.
    return "?";
}

const std::vector<CheckListing> &ListChecks()
{
    // Filled once from the table the battery runs, so the listing cannot drift from it; the
    // entries share its string literals and own nothing.
    static const std::vector<CheckListing> listing = [] {
        std::vector<CheckListing> all;
        for (const CheckEntry &entry : Checks())
            all.push_back({entry.name, entry.what});
        return all;
    }();
    return listing;
}

// From 40 seconds at level 1 to 120 at level 5.
double DefaultCheckTimeout(int level) { return 20.0 + 20.0 * level; }

namespace {

LibraryReport ReadProbe(const ChildOutcome &outcome)
{
    LibraryReport report;
    // "Crashed" also covers a child that hung, exited early or could not be started; the error
    // tells which.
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
    // On a const value operator[] needs the key to exist; ProbeInChild writes "plugs" into each
    // answer that has no "error".
    for (const auto &name : answer["plugs"])
        report.plug_names.push_back(name.get<std::string>());
    return report;
}

} // namespace

LibraryReport ProbeLibrary(const std::string &path, double timeout_seconds)
{
    return ReadProbe(RunInChild({PROBE_REQUEST, path}, timeout_seconds));
}

LibraryReport ProbeLibraryHere(const std::string &path)
{
    // Wrapped as a completed outcome, so that ReadProbe serves both ways of probing.
    ChildOutcome outcome;
    outcome.answer = ProbeInChild(path);
    outcome.completed = true;
    return ReadProbe(outcome);
}

bool LoadsInAChild(const std::string &path, std::string *error)
{
    // Loading takes milliseconds; one still loading after this hangs.
    constexpr double LOAD_TIMEOUT_SECONDS = 10.0;
    const LibraryReport probe = ProbeLibrary(path, LOAD_TIMEOUT_SECONDS);
    // Only a crash or hang counts here. For a library that was merely refused, the probe's error
    // is dropped, *error stays untouched and the result is true.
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
        // The loop walks the table, not the names: a name given twice runs its check once, and one
        // that matches no check yields no result.
        if (!request.names.empty() && std::find(request.names.begin(), request.names.end(),
                                                entry.name) == request.names.end())
            continue;
        // A skipped check still gets its entry, so the results hold one for each check selected.
        if (!opens) {
            CheckResult skipped;
            skipped.name = entry.name;
            skipped.status = CheckStatus::SKIPPED;
            skipped.reason = "needs a module that passes open_close";
            results.push_back(skipped);
            continue;
        }
        results.push_back(RunOne(request, entry));
        // When the selection leaves open_close out, this never fires and the chosen checks run
        // without that test.
        if (results.back().name == "open_close" && results.back().status == CheckStatus::FAIL)
            opens = false;
    }
    return results;
}

std::string AnswerChildRequest(const std::vector<std::string> &request)
{
    if (request.size() == 2 && request[0] == PROBE_REQUEST)
        return ProbeInChild(request[1]);
    if ((request.size() == 5 || request.size() == 6) && request[0] == CHECK_REQUEST) {
        // in_process keeps its default of false, which makes RunCheckInChild keep a journal when
        // there is a save folder. The timeout is not passed, as the parent enforces it.
        BatteryRequest battery;
        battery.library_path = request[1];
        // stoi and stoull throw on a word that is no number, which ServeAsChild turns into exit
        // code 70.
        battery.level = std::stoi(request[2]);
        battery.seed = std::stoull(request[3]);
        if (request.size() == 6)
            battery.save_folder = request[5];
        for (const CheckEntry &entry : Checks())
            if (entry.name == request[4])
                return RunCheckInChild(battery, entry);
    }
    return ""; // no answer: the parent reports a child that ended early
}

} // namespace modhost::tools
