// modhost: loads a module library (version 2, Module.sep, or version 1,
// Module.dll) as the host does, shows what it describes and renders its
// outputs to a WAV file, runs patches, measures responses and checks modules,
// in the Linux and the Windows build alike.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "commands.h"
#include "version.h"
#include "render_settings.h"

namespace {

constexpr int EXIT_REFUSED = 1; // a bad input or a failed load or write
constexpr int EXIT_USAGE = 2;   // the command line itself does not parse
// Kept apart from 1 so that a script can tell a module that failed its checks from a check that
// could not be run.
constexpr int EXIT_CHECK_FAILED = 3; // modhost check ran and a check failed

// A raw string: the line break after the opening parenthesis is part of the text and sets it off
// from the options, and the backslashes in the examples are printed as they stand. The option
// names here are plain prose, so a change in AddRenderCommand has to be repeated by hand.
const char *const RENDER_FOOTER = R"(
Values are typed as the host displays them. A sample input carries one tenth
of the typed number (--set Freq=5 puts 0.5 in the "Freq" buffer); inputs not
set get their default text. List plugs take a choice by name or by its number
(--set Wave=triangle or --set Wave=1); quote names with spaces
(--set "Freq scale=kHz"); each plug takes one --set. Every output sample plug
becomes one channel of a WAV file (32-bit float, or --format pcm24|pcm16),
named .wav, which appears only once it is complete. What probably did not go
as meant (a silent output with its reason, a peak above 0 dBFS, a value
outside a plug's range, clipped samples) is warned of on stderr afterwards.

--in feeds a sample input with audio: noise (white, fixed seed, peaks at
-6 dBFS), impulse (1, then zeros), sine:HZ (amplitude 0.5) or a .wav file
(its first channel; its rate must be the render's; silence after its end).
--sweep moves a sample input from FROM to TO, in displayed units, over the
render (geometric when both are above 0, else linear), or with FROM:TO:HZ
back and forth between them HZ times a second. Both tell the module that the
plug streams.

Example, a 2 Hz triangle from 0 to 1 for 2 seconds:
  modhost render Module.sep --set Wave=triangle --set Freq=2 --set Depth=5 \
      --set Offset=5 --seconds 2 -o out/lfo-triangle.wav
Example, noise through the filter's band-pass, swept from 200 Hz to 5 kHz:
  modhost render Module.dll --set "Filter Type=BP" --set "Quality=Fast Modulation" \
      --in Input=noise --sweep "Center Freq=200:5000" --seconds 3 -o out/bp-sweep.wav)";

// Prints and returns the exit code in one step, so that main can write `return Refused(...)`.
// Messages go to stderr, which keeps stdout for results such as the output of info --json.
int Refused(const std::string &message)
{
    std::fprintf(stderr, "modhost: %s\n", message.c_str());
    return EXIT_REFUSED;
}

// For a command line that makes no sense as typed, as against Refused, where it was understood but
// could not be carried out. That is why this one points to --help.
int Usage(const std::string &message)
{
    std::fprintf(stderr, "modhost: %s (see modhost --help)\n", message.c_str());
    return EXIT_USAGE;
}

// Like the other Add functions, this only registers the command. CLI11 keeps the pointers and
// writes through them during app.parse, so what they point to must outlive the parse. The returned
// pointer belongs to `app`; main asks it whether the command was given.
CLI::App *AddInfoCommand(CLI::App &app, std::string *library_path, bool *json)
{
    CLI::App *info = app.add_subcommand(
        "info", "Show the module's name, unique id and about text, and its plug table");
    // A name without dashes makes a positional argument. Being required counts only when the info
    // command itself is used, so it does not get in the way of the other commands.
    info->add_option("LIB", *library_path, "Path of the module library")->required();
    info->add_flag("--json", *json,
                   "Print all of it as JSON instead: texts, interface, and every plug with its "
                   "default, range (low, high) or choices (name, value)");
    info->footer("\nExamples:\n  modhost info Module.sep\n  modhost info Module.dll --json");
    return info;
}

// --format of render and run; the command checks the word, so that a bad one
// is refused in the tool's own words.
void AddFormatOption(CLI::App *command, std::string *format)
{
    // The option is bound to a string that already holds its default, and capture_default_str
    // copies that default into the help at this moment. A default set on the request later would
    // not show there.
    command->add_option("--format", *format,
                        "Samples of the WAV file(s): float (32-bit), pcm24 or pcm16; the integer "
                        "formats clip beyond -1 to 1 and say so")
        ->type_name("FORMAT")
        ->capture_default_str();
}

// Fills a RenderRequest with what was typed. No validators are attached, so ranges, plug names and
// sources reach RunRender unchecked; CLI11 itself refuses just a missing required option or a word
// that does not convert to the field's type.
CLI::App *AddRenderCommand(CLI::App &app, modhost::tools::RenderRequest *request)
{
    using namespace modhost::tools;
    CLI::App *render = app.add_subcommand(
        "render", "Run the module for a while and write its outputs to a WAV file");
    render->add_option("LIB", request->library_path, "Path of the module library")->required();
    // Each --set takes exactly one word, and take_all keeps the words of repeated ones. Without
    // these limits an option bound to a list goes on taking the words that follow, and in "--set
    // Freq=5 Module.sep" it would swallow the library path.
    render->add_option("--set", request->assignments, "Give plug NAME the displayed VALUE; repeatable")
        ->type_name("NAME=VALUE")
        ->expected(1)
        ->take_all()
        ->allow_extra_args(false);
    render->add_option("--in", request->inputs,
                       "Feed sample input PLUG: noise, impulse, sine:HZ or FILE.wav; repeatable")
        ->type_name("PLUG=SOURCE")
        ->expected(1)
        ->take_all()
        ->allow_extra_args(false);
    // Takes one word per use, as --set does. "Center Freq=200:5000" is stored whole; splitting it
    // at the "=" and the colons is not done here.
    render->add_option("--sweep", request->sweeps,
                       "Move sample input PLUG from FROM to TO (displayed units) over the render, "
                       "or between them HZ times a second; repeatable")
        ->type_name("PLUG=FROM:TO[:HZ]")
        ->expected(1)
        ->take_all()
        ->allow_extra_args(false);
    // The limit in the help comes from the constant, so the two cannot drift apart. It is text
    // only: the option accepts a number beyond it and passes it on.
    render->add_option("--rate", request->sample_rate,
                       "Sample rate: a whole number of samples per second, 1 to " +
                           std::to_string(MAX_SAMPLE_RATE))
        ->type_name("R")
        ->capture_default_str();
    render->add_option("--block", request->block_size,
                       "Samples per processing block, 1 to " + std::to_string(MAX_BLOCK_SIZE))
        ->type_name("N")
        ->capture_default_str();
    render->add_option("--seconds", request->seconds, "Length to render in seconds, 0 or more")
        ->type_name("S")
        ->capture_default_str();
    // Required, so leaving it out is a parse error and ends with exit code 2 before any module is
    // loaded.
    render->add_option("-o,--output", request->output_path, "WAV file to write")
        ->type_name("FILE")
        ->required();
    render->add_option("--plot", request->plot_path,
                       "Also draw the outputs' waveforms and spectra into FILE.png (data beside it "
                       "in FILE.csv)")
        ->type_name("FILE.png");
    render->add_option("--html", request->html_path,
                       "Also write a page (self-contained) of every output's waveform, spectrum "
                       "and spectrogram")
        ->type_name("FILE.html");
    AddFormatOption(render, &request->format);
    render->footer(RENDER_FOOTER);
    return render;
}

// The last example depends on its order: the second command reads out/lp.html, which the first one
// writes, and puts both curves into a new page.
const char *const RESPONSE_FOOTER = R"(
An impulse (1, then zeros) goes into the audio input, the first sample input
unless --input names another; the audio output is the module's only sample
output unless --output names one. Its answer over --length samples (it must
have died away by then) goes through an FFT. The magnitude (dB) and phase
(degrees) are printed at 20 Hz to 20 kHz below half the sample rate, with the
gain at DC and at half the sample rate, a peak or notch, and the -3 dB points
(from the peak when there is one, else from the louder end). --csv writes every
FFT bin: frequency_hz, magnitude_db, phase_deg; magnitudes of zero show as
-300 dB. An unstable setting (Custom coefficients, say) is reported, not
measured. Values are typed as for render.

Example, the filter's notch at 1 kHz, one octave wide:
  modhost response Module.dll --set "Filter Type=Notch" --set "Center Freq=1000" \
      --set Bandwidth=1 --csv out/notch.csv --plot out/notch.png
Example, low-pass and high-pass in one report:
  modhost response Module.dll --set "Filter Type=LP" --html out/lp.html
  modhost response Module.dll --set "Filter Type=HP" --add-to out/lp.html --html out/lp-hp.html)";

// Only LIB is required. Unlike render, this command can do without an output file, since its
// figures are also printed.
CLI::App *AddResponseCommand(CLI::App &app, modhost::tools::ResponseRequest *request)
{
    using namespace modhost::tools;
    CLI::App *response = app.add_subcommand(
        "response", "Measure the frequency response of a module's audio path from its impulse response");
    response->add_option("LIB", request->library_path, "Path of the module library")->required();
    // The same three settings as for render's --set, for the same reason: LIB may follow the
    // option.
    response->add_option("--set", request->assignments, "Give plug NAME the displayed VALUE; repeatable")
        ->type_name("NAME=VALUE")
        ->expected(1)
        ->take_all()
        ->allow_extra_args(false);
    response->add_option("--input", request->input_plug, "Sample input that takes the impulse")
        ->type_name("PLUG");
    response->add_option("--output", request->output_plug, "Sample output to measure")
        ->type_name("PLUG");
    response->add_option("--rate", request->sample_rate,
                         "Sample rate: a whole number of samples per second, 1 to " +
                             std::to_string(MAX_SAMPLE_RATE))
        ->type_name("R")
        ->capture_default_str();
    // The help asks for an even number, but nothing here enforces it; an odd one is passed on as
    // typed.
    response->add_option("--length", request->length,
                         "Samples of impulse response taken, the FFT size (even)")
        ->type_name("N")
        ->capture_default_str();
    response->add_option("--csv", request->csv_path, "Write the whole response to FILE")
        ->type_name("FILE");
    response->add_option("--plot", request->plot_path,
                         "Draw magnitude and phase into FILE.png (data beside it in FILE.csv)")
        ->type_name("FILE.png");
    response->add_option("--html", request->html_path,
                         "Write a page (self-contained): magnitude with its centre and -3 dB "
                         "points, and phase")
        ->type_name("FILE.html");
    // Repeatable with one page per use, so "--add-to a.html --add-to b.html" hands over both pages
    // in that order.
    response->add_option("--add-to", request->add_to,
                         "Also draw the curves of an earlier --html response page; repeatable")
        ->type_name("REPORT.html")
        ->expected(1)
        ->take_all()
        ->allow_extra_args(false);
    response->footer(RESPONSE_FOOTER);
    return response;
}

// The places in refusals count from 0, as JSON pointers do: /connections/2/to/0 is the first
// target of the third connection.
const char *const RUN_FOOTER = R"(
PATCH is a JSON file: module instances ("modules", each with its "library" and
plug values under "set", as the host displays them; choices by name or
number), audio "sources" (silence, noise, sine, saw, impulse, sweep, wav),
"connections" from an output or a source to inputs, timed "changes" of fixed
values (list plugs too; with "over": SECONDS and "curve": "linear" or
"exponential" a ramp), and "outputs": WAV files (relative names, inside DIR)
with their channels. A library is looked for beside the patch file; a bare
file name such as "Module.sep" is also found beside modhost itself. The patch
is checked whole before anything runs; a refusal names the place in the file
as a JSON pointer (/connections/2/to/0) or as line:column. Warnings (a silent
output, a peak above 0 dBFS, a value outside its range, a module whose output
goes nowhere) go to stderr, --report and --html once the run is done.
A patch that 'modhost check --save-failures' wrote has a "replay" instead: it
drives its one module through the failing check's calls again.

Example:
  modhost run examples/auto-wah.json -o out --plot)";

// Takes no --set, --rate or --seconds: the modules and their values are described in the patch
// file, and the command line says just where results go and in which format.
CLI::App *AddRunCommand(CLI::App &app, modhost::tools::RunRequest *request)
{
    CLI::App *run = app.add_subcommand(
        "run", "Run a patch of several modules and write its outputs to WAV files");
    run->add_option("PATCH", request->patch_path, "The patch, a JSON file")->required();
    // A folder and not a file as in render, because a patch names its own WAV files and can have
    // several.
    run->add_option("-o,--output", request->output_folder, "Folder for the WAV files")
        ->type_name("DIR")
        ->required();
    // A plain flag here, while render's --plot takes a file name: each output gets a picture named
    // after itself, so there is no single name to give.
    run->add_flag("--plot", request->plot, "Also draw every output into NAME.png (data in NAME.csv)");
    run->add_option("--report", request->report_path,
                    "Write the run's numbers (process calls, sleeping) to FILE.json")
        ->type_name("FILE.json");
    run->add_option("--html", request->html_path,
                    "Write a page (self-contained) of every output's waveform, spectrum and "
                    "spectrogram")
        ->type_name("FILE.html");
    AddFormatOption(run, &request->format);
    run->footer(RUN_FOOTER);
    return run;
}

// The exit codes promised here are produced in main and by EXIT_FILES_DIFFER below, so they have
// to change together. The -120 in the example allows a peak difference of 10^(-120/20), which is
// 0.000001 of full scale.
const char *const COMPARE_FOOTER = R"(
Both files must have the same rate, channel count and length; libsndfile
reads them (WAV in any of its sample formats, AIFF, ...), samples as floats.
The peak and RMS of the difference of every sample are given in dBFS (1.0 is
0 dBFS), with where the peak lies and the first sample that differs (frames
and channels count from 0). A NaN against a NaN is no difference; a NaN or
an infinity against anything else is an infinite one. The exit code is 0
when the files are identical, or when --tolerance DB is given and the peak
difference is at or below DB dBFS; 3 when they differ; 1 when the request is
refused.

Example:
  modhost compare reference/lfo.wav out/lfo.wav --tolerance -120)";

// The same number as EXIT_CHECK_FAILED: for both commands 3 means that the work was done and the
// result is negative, while 1 means that it could not be done.
constexpr int EXIT_FILES_DIFFER = 3; // modhost compare: beyond the tolerance

CLI::App *AddCompareCommand(CLI::App &app, modhost::tools::CompareRequest *request)
{
    CLI::App *compare = app.add_subcommand(
        "compare", "Compare two renders sample by sample: peak and RMS difference in dBFS");
    compare->add_option("A", request->first_path, "The first sound file (the reference)")
        ->required();
    compare->add_option("B", request->second_path, "The second sound file")->required();
    // Handed over as text. RunCompare takes an empty text as no tolerance given, and it refuses a
    // bad number in its own words with exit code 1, where a conversion by CLI11 would end in a
    // usage error with 2.
    compare->add_option("--tolerance", request->tolerance,
                        "Pass when the peak difference is at or below DB dBFS (e.g. -120)")
        ->type_name("DB");
    compare->footer(COMPARE_FOOTER);
    return compare;
}

const char *const PROGRAM_TEXT =
    "modhost: a stand-in host for module libraries, version 2 (Module.sep) and\n"
    "version 1 (Module.dll).\n"
    "Shows what a library describes, renders its module's outputs, runs patches of\n"
    "several modules, measures frequency responses and checks modules, and compares\n"
    "renders.";
// The command names are spelled out here and in the two constants below. A new command needs its
// name in each of them, besides its Add function and its branch in main.
const char *const COMMANDS_FOOTER =
    "\nRun 'modhost COMMAND --help' (info, render, response, run, check, compare) for a command's "
    "options.";
// For the message about an unknown word; the next one, with "or", ends the message that no command
// was given.
const char *const COMMAND_LIST = "info, render, response, run, check and compare";
const char *const COMMAND_CHOICE = "info, render, response, run, check or compare";

// The last example replays a file that the one before it writes, so those two belong together and
// in that order.
const char *const CHECK_FOOTER = R"(
Each check runs in a child process of its own, so a crash or a hang in the
module is reported as a FAIL naming the signal (on Windows the exception) or
the timeout. With --in-process there is no child: a crash in the module ends
modhost itself, a hang stops it (no --timeout), and the module's own output
goes straight to the terminal; that is the way to run a check under a
debugger (with --only NAME). The exit code is
0 when every check passes, 3 when one fails, 1 when the request is refused.
Level 1 always uses seed 1 unless --seed says otherwise; higher levels take a
seed from the clock. The seed is printed; --seed N replays a run.

Example:
  modhost check Module.dll --level 3 --json report.json
  modhost check Module.sep --level 2 --seed 1234
  modhost check --list
  modhost check Module.dll --only events,resume --verbose
  modhost check Module.dll --save-failures failures
  modhost run failures/sample_rates.json -o replay)";

// Registers the check command. Two rules are left to main because they depend on what else was
// typed: LIB may be missing only with --list, and --only, --skip and --save-failures must not be
// empty when given.
CLI::App *AddCheckCommand(CLI::App &app, modhost::tools::CheckRequest *request)
{
    CLI::App *check = app.add_subcommand(
        "check", "Validate a module library against hostile hosts and input; prints PASS or FAIL per check");
    // Not required by CLI11 itself: --list needs no library (see main).
    check->add_option("LIB", request->library_path, "Path of the module library");
    check->add_option("--level", request->level, "1 (a few seconds) to 5 (longer, more random)")
        ->type_name("1..5")
        ->capture_default_str();
    // Has no default in the help, because there is no single one: by the footer, level 1 uses seed
    // 1 and higher levels take theirs from the clock.
    check->add_option("--seed", request->seed, "Seed of the random choices, to replay a run")
        ->type_name("N");
    check->add_option("--json", request->json_path, "Also write the results as JSON to FILE, or - for stdout")
        ->type_name("FILE");
    // The help states the default as a formula because it hangs on --level: for level 3 it is 20 +
    // 20 x 3 = 80 seconds.
    check->add_option("--timeout", request->timeout,
                      "Seconds a check may take before it counts as hung (default: 20 + 20 x level)")
        ->type_name("S");
    check->add_option("--html", request->html_path,
                      "Also write a page (self-contained): the module and every check with its "
                      "diagnostics")
        ->type_name("FILE.html");
    // Choosing and debugging checks.
    check->add_flag("--list", request->list,
                    "List the checks (name, levels, what each checks) and run none");
    // The comma-separated names are taken as one word; no delimiter is set, so CLI11 does not
    // split them. The same holds for --skip.
    check->add_option("--only", request->only, "Run these checks alone, in the battery's order")
        ->type_name("NAME,...");
    check->add_option("--skip", request->skip, "Run every check but these")->type_name("NAME,...");
    check->add_flag("--in-process", request->in_process,
                    "Run the checks in this process, for a debugger: a crash ends modhost");
    check->add_flag("--verbose", request->verbose,
                    "Show what the module printed during each check beneath its row");
    check->add_option("--save-failures", request->save_failures,
                      "For each failing check, write into DIR a patch that 'modhost run' replays "
                      "and the failing call's inputs and outputs as WAV files")
        ->type_name("DIR");
    check->footer(CHECK_FOOTER);
    return check;
}

} // namespace

// Sets up the commands, parses once, refuses words that belong to no command, then runs the
// command that was given and turns its result into an exit code. The Run functions return false
// with a message when they could not do their work, which becomes 1 through Refused; compare and
// check have a separate verdict, which becomes 0 or 3.
int main(int argc, char **argv)
{
    // Asked before CLI11 sees the arguments, so that a process started to run a check gets them
    // raw and they are not parsed as a user's command.
    if (modhost::tools::IsCheckChild(argc, argv))
        modhost::tools::ServeCheckChild(argc, argv);
    CLI::App app{PROGRAM_TEXT};
    // A path such as /tmp/x.dll is a path on every system, never an option.
    app.allow_windows_style_options(false);
    app.footer(COMMANDS_FOOTER);
    app.set_version_flag("--version", std::string("modhost ") + modhost::tools::ModhostVersion(),
                         "Print the version of modhost and exit");
    // This and the request objects below are written to during app.parse through the pointers
    // given to the Add functions. They therefore live in main itself, beside `app`, and not inside
    // a helper.
    std::string info_library;
    bool info_json = false;
    CLI::App *info = AddInfoCommand(app, &info_library, &info_json);
    modhost::tools::RenderRequest request;
    CLI::App *render = AddRenderCommand(app, &request);
    modhost::tools::ResponseRequest response_request;
    CLI::App *response = AddResponseCommand(app, &response_request);
    modhost::tools::RunRequest run_request;
    CLI::App *run = AddRunCommand(app, &run_request);
    modhost::tools::CheckRequest check_request;
    CLI::App *check = AddCheckCommand(app, &check_request);
    modhost::tools::CompareRequest compare_request;
    CLI::App *compare = AddCompareCommand(app, &compare_request);
    // Set after the commands are added, which keep refusing extra words:
    // this lets an unknown command be named in the message.
    app.allow_extras();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help and --version by throwing as well, with exit code 0. app.exit
        // prints the text that was asked for and returns that 0.
        if (e.get_exit_code() == 0) // --help: the help of the command asked about
            return app.exit(e);
        // CLI11 has a separate exit code for each kind of parse error; they are all brought down
        // to EXIT_USAGE here, as the tool promises only a few codes.
        return Usage(e.what());
    }
    // Must come before the commands are run: since extra words are allowed at the top level,
    // parsing succeeds with them and would otherwise ignore them silently.
    if (!app.remaining().empty()) {
        // Only the first leftover is named. "modhost rendr Module.sep" leaves two words and
        // reports unknown command 'rendr'; a word that starts with a dash is called an option.
        const std::string word = app.remaining().front();
        return Usage((word[0] == '-' ? "unknown option '" : "unknown command '") + word +
                     "'; the commands are " + COMMAND_LIST);
    }
    if (run->parsed()) {
        std::string run_error;
        return modhost::tools::RunPatch(run_request, &run_error) ? 0 : Refused(run_error);
    }
    if (compare->parsed()) {
        std::string compare_error;
        bool within = false;
        // A refusal is looked at first, because `within` carries a result only when RunCompare
        // returned true.
        if (!modhost::tools::RunCompare(compare_request, &within, &compare_error))
            return Refused(compare_error);
        return within ? 0 : EXIT_FILES_DIFFER;
    }
    // run and compare have returned by now, so the four other commands are what is left to look
    // for. Calling modhost with no arguments ends here, with exit code 2.
    if (!info->parsed() && !check->parsed() && !render->parsed() && !response->parsed())
        return Usage(std::string("a command is required: ") + COMMAND_CHOICE);

    std::string error;
    if (info->parsed())
        return modhost::tools::RunInfo(info_library, info_json, &error) ? 0 : Refused(error);
    if (response->parsed())
        return modhost::tools::RunResponse(response_request, &error) ? 0 : Refused(error);
    // Stands in for the required() that LIB lacks. It uses Usage, so a missing library gives the
    // same exit code 2 here as in the other commands.
    if (check->parsed() && !check_request.list && check_request.library_path.empty())
        return Usage("check: LIB is required");
    // Given but empty is a bad value, not an absent option.
    for (const char *option : {"--only", "--skip", "--save-failures"})
        if (check->parsed() && check->count(option) > 0 &&
            check->get_option(option)->as<std::string>().empty())
            return Refused(std::string(option) + ": the value is empty");
    // `passed` counts only when RunCheck returned true. A check that fails is thus no refusal: it
    // gives 3 and prints no error from here.
    if (check->parsed()) {
        bool passed = false;
        if (!modhost::tools::RunCheck(check_request, &passed, &error))
            return Refused(error);
        return passed ? 0 : EXIT_CHECK_FAILED;
    }
    // Only render can be left: the test further up made sure that some command was given, and the
    // branches for the others have returned.
    return modhost::tools::RunRender(request, &error) ? 0 : Refused(error);
}
