// module_timing: the cases of bench/cases.cpp timed without Google Benchmark,
// so that the shipped 32-bit Windows build is measured too (under wine).
// Each case is set up once, warmed, and run in batches of one iteration
// count sized to the minimum time; the figure is the fastest batch, since
// other work on the machine only ever adds time.
//
// usage: module_timing [--quick] [--filter REGEX] [--repetitions N]
//                      [--min-time SECONDS] [--json FILE]
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#endif

#include "cases.h"

namespace {

// Seconds on a monotonic clock: QueryPerformanceCounter on Windows, the
// steady clock elsewhere.
double Now()
{
#ifdef _WIN32
    // The counter's frequency does not change while Windows runs, so it is queried once, at the
    // first call, and later calls only multiply.
    static const double period = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return 1.0 / static_cast<double>(frequency.QuadPart);
    }();
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return static_cast<double>(count.QuadPart) * period;
#else
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

struct Options {
    bool quick = false;
    std::string filter;
    int repetitions = 5;
    double min_time = 0.1;
    std::string json;
};

// Exits with 2, which keeps a bad command line apart from the 1 that main returns when no case
// matches or the file cannot be written.
[[noreturn]] void Usage(const char *problem)
{
    std::fprintf(stderr,
                 "module_timing: %s\n"
                 "usage: module_timing [--quick] [--filter REGEX] [--repetitions N] "
                 "[--min-time SECONDS] [--json FILE]\n",
                 problem);
    std::exit(2);
}

Options Parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances the loop's own i, so the value is not parsed again as an option: for "--json
        // out" at i = 1 it returns argv[2] and leaves i at 2, and the loop moves on to 3.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Usage((arg + " needs a value").c_str());
            return argv[++i];
        };
        if (arg == "--quick") {
            o.quick = true;
        } else if (arg == "--filter") {
            o.filter = value();
        } else if (arg == "--repetitions") {
            const std::string v = value();
            char *end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            // An empty text needs its own test because strtol then leaves end on the terminator,
            // as after a full parse. Trailing characters as in "5x" fail on *end, and a number too
            // large for long is clamped by strtol and fails the range.
            if (v.empty() || *end != '\0' || n < 1 || n > 1000)
                Usage(("--repetitions wants a whole number from 1 to 1000, not " + v).c_str());
            o.repetitions = static_cast<int>(n);
        } else if (arg == "--min-time") {
            const std::string v = value();
            char *end = nullptr;
            const double s = std::strtod(v.c_str(), &end);
            // The range test is negated so that "nan", which strtod accepts, is refused too: both
            // comparisons are false for it.
            if (v.empty() || *end != '\0' || !(s >= 0.0 && s <= 60.0))
                Usage(("--min-time wants seconds from 0 to 60, not " + v).c_str());
            o.min_time = s;
        } else if (arg == "--json") {
            o.json = value();
        } else {
            Usage(("unknown argument " + arg).c_str());
        }
    }
    return o;
}

// Reads the clock once on each side of the whole batch, so the cost of reading it is spread over
// all iterations, while the cost of calling through iteration stays in the figure.
double TimeBatch(const bench::Iteration &iteration, int64_t iterations)
{
    const double start = Now();
    for (int64_t i = 0; i < iterations; ++i)
        iteration();
    return Now() - start;
}

// Iterations per batch: enough that a batch lasts the minimum time (the
// clock's steps and the call of the timer vanish in it).
int64_t BatchSize(const bench::Iteration &iteration, double min_time)
{
    int64_t n = 1;
    for (;;) {
        const double elapsed = TimeBatch(iteration, n);
        // The cap of 2^40 ends the search even if the clock never shows enough time passing. A
        // minimum time of 0 returns 1 after the first batch.
        if (elapsed >= min_time || n >= (int64_t{1} << 40))
            return n;
        // Aims 20% past the minimum, but grows at most tenfold per round, since short batches
        // predict badly. With 0.1 s wanted and 2 ms per iteration, n goes 1, 10, 60, and 60
        // iterations last 0.12 s. The n + 1 ensures progress: from n = 1 a wanted 1.3 would
        // truncate to 1 and repeat.
        const double wanted = elapsed > 0.0 ? 1.2 * min_time / elapsed * n : 10.0 * n;
        n = std::max(n + 1, std::min(static_cast<int64_t>(wanted), 10 * n));
    }
}

struct Result {
    std::string name;
    int32_t samples_per_iteration;
    int64_t iterations;
    std::vector<double> ns_per_iteration; // one per repetition
};

// Setup runs once and every batch uses the same iteration object, so whatever state it holds
// carries over from the sizing batches into the timed ones.
Result Measure(const bench::Case &c, const Options &o)
{
    const bench::Iteration iteration = c.setup();
    Result r{c.name, c.samples_per_iteration, 1, {}};
    if (o.quick) {
        // The quick path times a single iteration without warm-up, so first-call costs are in its
        // figure, and iterations keeps the 1 set above.
        r.ns_per_iteration.push_back(TimeBatch(iteration, 1) * 1e9);
        return r;
    }
    r.iterations = BatchSize(iteration, o.min_time); // also the warm-up
    for (int rep = 0; rep < o.repetitions; ++rep)
        r.ns_per_iteration.push_back(TimeBatch(iteration, r.iterations) * 1e9 /
                                     static_cast<double>(r.iterations));
    return r;
}

// Needs at least one entry, because the result of min_element is dereferenced. Measure provides
// it: one in quick mode, otherwise at least one since Parse refuses fewer repetitions.
double Fastest(const Result &r)
{
    return *std::min_element(r.ns_per_iteration.begin(), r.ns_per_iteration.end());
}

// In the form Google Benchmark writes (one entry per repetition), so that
// bench/report.py reads both programs' results alike.
std::string Json(const std::vector<Result> &results, const Options &o)
{
    char date[64];
    const std::time_t now = std::time(nullptr);
    // gmtime gives UTC, which the Z at the end of the format promises.
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    std::string out = "{\n  \"context\": {\"program\": \"module_timing\", \"date\": \"";
    out += date;
#ifdef _WIN32
    out += "\", \"system\": \"windows\"";
#else
    out += "\", \"system\": \"native\"";
#endif
    out += ", \"quick\": " + std::string(o.quick ? "true" : "false") + "},\n  \"benchmarks\": [";
    bool first = true;
    for (const Result &r : results)
        for (size_t rep = 0; rep < r.ns_per_iteration.size(); ++rep) {
            const double ns = r.ns_per_iteration[rep];
            char line[512];
            // The one wall-clock figure fills both real_time and cpu_time; no processor time is
            // measured here.
            std::snprintf(line, sizeof line,
                          "%s\n    {\"name\": \"%s\", \"run_name\": \"%s\", \"run_type\": \"iteration\", "
                          "\"repetitions\": %zu, \"repetition_index\": %zu, \"iterations\": %" PRId64
                          ", \"real_time\": %.6g, \"cpu_time\": %.6g, \"time_unit\": \"ns\"",
                          first ? "" : ",", r.name.c_str(), r.name.c_str(),
                          r.ns_per_iteration.size(), rep, r.iterations, ns, ns);
            out += line;
            // Left out for cases without a sample count, and when the clock saw no time pass,
            // which would divide by zero. For example, 64 samples in 320 ns give 2e8 items per
            // second.
            if (r.samples_per_iteration > 0 && ns > 0.0) {
                std::snprintf(line, sizeof line, ", \"items_per_second\": %.9g",
                              r.samples_per_iteration * 1e9 / ns);
                out += line;
            }
            out += "}";
            first = false;
        }
    out += "\n  ]\n}\n";
    return out;
}

bool WriteFile(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the expression so that it runs even after a short write. It also
    // flushes the buffer, so a full disk may show only in its result.
    return std::fclose(f) == 0 && written;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = Parse(argc, argv);
    std::regex filter;
    try {
        // The pattern is searched for anywhere in the name, so a fragment is enough to select a
        // case; the "." used for an empty filter matches any name of at least one ordinary
        // character.
        filter = std::regex(o.filter.empty() ? std::string(".") : o.filter);
    } catch (const std::regex_error &) {
        Usage(("--filter: not a regular expression: " + o.filter).c_str());
    }
    std::vector<Result> results;
    std::printf("%-44s %14s %14s\n", "case", "ns/sample", "ns/iteration");
    for (const bench::Case &c : bench::AllCases()) {
        if (!std::regex_search(c.name, filter))
            continue;
        results.push_back(Measure(c, o));
        const double ns = Fastest(results.back());
        if (c.samples_per_iteration > 0)
            std::printf("%-44s %14.3f %14.1f\n", c.name.c_str(), ns / c.samples_per_iteration, ns);
        else
            std::printf("%-44s %14s %14.1f\n", c.name.c_str(), "", ns);
        // Shows each row as soon as its case is done, even when the output goes to a pipe or file
        // and is buffered.
        std::fflush(stdout);
    }
    // A filter that selects nothing ends in failure, so a mistyped one cannot pass for a
    // successful run.
    if (results.empty()) {
        std::fprintf(stderr, "module_timing: no case matches %s\n", o.filter.c_str());
        return 1;
    }
    if (!o.json.empty() && !WriteFile(o.json, Json(results, o))) {
        std::fprintf(stderr, "module_timing: cannot write %s\n", o.json.c_str());
        return 1;
    }
    return 0;
}
