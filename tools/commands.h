// The tool's commands. Each prints its result on stdout and answers false
// with *error holding the one message that names the bad input.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace modhost::tools {

// The texts and plug table, or with `json` the same as JSON, on stdout.
bool RunInfo(const std::string &library_path, bool json, std::string *error);

// What info shows of a module: its texts and its plug table, a row per plug
// (number, name, direction, type, default, range or choices); `json` holds
// all of it with the numbers and choices parsed.
struct ModuleDescription {
    std::string name, unique_id, interface, about;
    std::vector<std::vector<std::string>> plugs;
    std::string json;
};

// The module of a library that has been seen to load in a child (LoadsInAChild,
// ProbeLibrary): it is loaded here.
std::optional<ModuleDescription> DescribeLibrary(const std::string &library_path,
                                                 std::string *error);

struct RenderRequest {
    std::string library_path;
    std::vector<std::string> assignments; // "NAME=VALUE", as typed after --set
    std::vector<std::string> inputs;      // "PLUG=SOURCE", as typed after --in
    std::vector<std::string> sweeps;      // "PLUG=FROM:TO[:HZ]", as typed after --sweep
    std::string sample_rate = "44100";
    std::string block_size = "1024";
    std::string seconds = "1";
    std::string output_path;
    std::string plot_path; // --plot FILE.png: the outputs' waveforms and spectra
    std::string html_path; // --html FILE: the same and a spectrogram, as one page
    std::string format = "float"; // --format float|pcm24|pcm16: the WAV file's samples
};

bool RunRender(const RenderRequest &request, std::string *error);

struct ResponseRequest {
    std::string library_path;
    std::vector<std::string> assignments; // "NAME=VALUE", as typed after --set
    std::string input_plug;               // --input; empty: the first sample input
    std::string output_plug;              // --output; empty: the only sample output
    std::string sample_rate = "44100";
    std::string length = "65536";         // samples of impulse response, the FFT size
    std::string csv_path;
    std::string plot_path;
    std::string html_path;            // --html FILE: magnitude and phase, as one page
    std::vector<std::string> add_to;  // --add-to REPORT.html: earlier curves drawn along
};

bool RunResponse(const ResponseRequest &request, std::string *error);

struct RunRequest {
    std::string patch_path;
    std::string output_folder;
    bool plot = false;       // --plot: a PNG beside every WAV file
    std::string report_path; // --report FILE.json: the run's numbers
    std::string html_path;   // --html FILE: every output drawn, as one page
    std::string format = "float"; // --format float|pcm24|pcm16: the WAV files' samples
};

bool RunPatch(const RunRequest &request, std::string *error);

struct CheckRequest {
    std::string library_path;
    std::string level = "1";
    std::string seed;      // empty: fixed at level 1, from the time above it
    std::string json_path; // empty: no JSON; "-": JSON on stdout
    std::string timeout;   // seconds per check; empty: by the level
    std::string html_path; // --html FILE: the module and every check, as one page
    // Choosing and debugging checks.
    bool list = false;          // --list: the checks, one a line, and nothing run
    std::string only;           // --only NAME,...: these checks alone
    std::string skip;           // --skip NAME,...: all but these
    bool in_process = false;    // --in-process: no child processes
    bool verbose = false;       // --verbose: each check's module output beneath its row
    std::string save_failures;  // --save-failures DIR: a replayable patch per failing check
};

// Runs every check and prints the table; *passed tells whether all passed.
// Answers false only when the request itself is refused.
bool RunCheck(const CheckRequest &request, bool *passed, std::string *error);

struct CompareRequest {
    std::string first_path;  // A
    std::string second_path; // B
    std::string tolerance;   // --tolerance DB (dBFS); empty: only identical files pass
};

// Prints how two sound files of one shape differ; *within tells whether
// they are identical or their peak difference is at or below the tolerance.
// Answers false only when the request is refused (a file that cannot be
// read, files of different shape, a bad tolerance).
bool RunCompare(const CompareRequest &request, bool *within, std::string *error);

// `check` runs each check in a child: the tool started again with a hidden
// argument. True when this process is such a child; it is then served
// without returning.
bool IsCheckChild(int argc, char **argv);
[[noreturn]] void ServeCheckChild(int argc, char **argv);

} // namespace modhost::tools
