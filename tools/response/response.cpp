// modhost response: an impulse into a module's audio input, its answer on the
// audio output taken through an FFT, and what a person reads off it.
#include <cstdio>
#include <filesystem>

#include "check_battery.h"
#include "commands.h"
#include "html_report.h"
#include "loaded_module.h"
#include "pending_file.h"
#include "plot.h"
#include "plug_text.h"
#include "render_settings.h"
#include "response_analysis.h"
#include "response_report.h"
#include "set_assignments.h"
#include "fourier.h"
#include "wav_output.h"

namespace modhost::tools {

namespace {

constexpr int64_t MIN_RESPONSE_LENGTH = 256;
// 4,194,304 samples, well within int32_t, which is what lets ParseLength narrow its result.
constexpr int64_t MAX_RESPONSE_LENGTH = int64_t{1} << 22;
// Both the block size the module is opened with and the most that ImpulseResponse asks of one
// Process call.
constexpr int32_t RESPONSE_BLOCK = 1024;
// Must stay in ascending order: PrintTable stops at the first entry that reaches half the sample
// rate.
const double TABLE_FREQUENCIES[] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};

bool IsSample(const PlugInfo &plug, int32_t direction)
{
    return plug.direction == direction && plug.datatype == se2::DT_FSAMPLE;
}

// An even length puts the last bin, length / 2, exactly at half the sample rate.
std::optional<int32_t> ParseLength(const std::string &text, std::string *error)
{
    const auto length = ParseWholeNumber(text);
    if (!length || *length < MIN_RESPONSE_LENGTH || *length > MAX_RESPONSE_LENGTH || *length % 2 != 0) {
        *error = "--length " + text + ": the length must be an even whole number of samples from " +
                 std::to_string(MIN_RESPONSE_LENGTH) + " to " + std::to_string(MAX_RESPONSE_LENGTH);
        return std::nullopt;
    }
    return static_cast<int32_t>(*length);
}

// Tested during setup, so that a hopeless path is refused before the module is loaded and
// measured.
bool CheckCsvPath(const std::string &path, std::string *error)
{
    if (path.empty() || path.back() == '/' || IsFolder(path)) {
        *error = "--csv " + path + ": cannot write '" + path + "': it names a folder, not a file";
        return false;
    }
    return true;
}

// The result points into plugs, which must outlive it and must not be resized meanwhile.
std::vector<const PlugInfo *> SamplePlugs(const std::vector<PlugInfo> &plugs, int32_t direction)
{
    std::vector<const PlugInfo *> found;
    for (const PlugInfo &plug : plugs)
        if (IsSample(plug, direction))
            found.push_back(&plug);
    return found;
}

// Quotes and joins the names for error messages, as in "Left", "Right"; no plugs give an empty
// string.
std::string Names(const std::vector<const PlugInfo *> &plugs)
{
    std::string names;
    for (const PlugInfo *plug : plugs)
        names += (names.empty() ? "\"" : ", \"") + plug->name + "\"";
    return names;
}

// The plug named by --input or --output, else the default one: the first
// sample input (modules list their audio input first), the only sample output.
const PlugInfo *ChoosePlug(const std::vector<PlugInfo> &plugs, const std::string &named,
                           int32_t direction, const std::string &library, std::string *error)
{
    const bool input = direction == se2::DIR_IN;
    const std::string option = input ? "--input" : "--output";
    const std::string kind = input ? "sample input" : "sample output";
    const auto candidates = SamplePlugs(plugs, direction);
    if (!named.empty()) {
        std::string ambiguity;
        // The search covers plugs of both directions and of every type, so a match still has to
        // pass IsSample below. Ambiguity is tested first to give the user that reason instead of
        // "has no such plug".
        const PlugInfo *plug = FindPlug(plugs, named, &ambiguity);
        if (!ambiguity.empty()) {
            *error = option + " " + named + ": " + ambiguity;
            return nullptr;
        }
        if (plug == nullptr || !IsSample(*plug, direction)) {
            *error = option + " " + named + ": the module has no " + kind + " \"" + named + "\"" +
                     (candidates.empty() ? std::string() : "; its " + kind + "s: " + Names(candidates));
            return nullptr;
        }
        return plug;
    }
    if (candidates.empty()) {
        *error = "library '" + library + "': the module has no " + kind +
                 "; response measures a module with an audio input and an audio output";
        return nullptr;
    }
    // Several inputs are no error, as the first is taken; several outputs are, since none of them
    // is the obvious one to measure.
    if (!input && candidates.size() > 1) {
        *error = "library '" + library + "': the module has several sample outputs (" +
                 Names(candidates) + "); name the one to measure with --output";
        return nullptr;
    }
    return candidates.front();
}

// The module must already be opened, streaming on the input and started. A unit impulse has a flat
// spectrum of 1, so the transform of what comes back is the frequency response itself, with no
// division by the input.
std::vector<float> ImpulseResponse(LoadedModule &module, const PlugInfo &input, const PlugInfo &output,
                                   int32_t length)
{
    std::vector<float> response;
    response.reserve(static_cast<size_t>(length));
    for (int32_t done = 0; done < length;) {
        // The last block takes what is left: 2500 samples run as 1024, 1024 and 452.
        const int32_t count = std::min(RESPONSE_BLOCK, length - done);
        float *in = module.Buffer(input.index);
        // The whole block is rewritten each time, so the 1 from the first block cannot be heard
        // again; done + i is 0 for the very first sample alone.
        for (int32_t i = 0; i < count; ++i)
            in[i] = done + i == 0 ? 1.0f : 0.0f;
        module.Process(count);
        const float *out = module.Buffer(output.index);
        response.insert(response.end(), out, out + count);
        done += count;
    }
    return response;
}

// An exact comparison: one tiny non-zero sample makes the response count as sound, and -0.0 counts
// as silence.
bool IsSilent(const std::vector<float> &samples)
{
    for (float sample : samples)
        if (sample != 0.0f)
            return false;
    return true;
}

// Refuses a response that is no response: unstable, or nothing at all.
bool CheckUsable(const std::vector<float> &response, const PlugInfo &input, const PlugInfo &output,
                 std::string *error)
{
    // Instability is reported ahead of silence, and each of these failures ends the run. Ringing
    // merely warns on stderr and lets the measurement go on, so the report on stdout stays
    // unmixed.
    const ImpulseCheck check = CheckImpulse(response);
    const std::string none = "; there is no frequency response to report";
    if (check.health == ImpulseHealth::NOT_FINITE) {
        *error = "the impulse response on \"" + output.name + "\" is not finite from sample " +
                 std::to_string(check.first_not_finite) +
                 " on: the module is unstable with these settings" + none;
        return false;
    }
    if (check.health == ImpulseHealth::GROWING) {
        *error = "the impulse response on \"" + output.name +
                 "\" grows instead of dying away: the module is unstable with these settings" + none;
        return false;
    }
    if (IsSilent(response)) {
        *error = "\"" + output.name + "\" stays at 0 after an impulse on \"" + input.name +
                 "\": the module passes nothing with these settings" + none;
        return false;
    }
    if (check.health == ImpulseHealth::RINGING) {
        std::fprintf(stderr,
                     "modhost: warning: the impulse response still rings after %zu samples (its end "
                     "peaks at %.1f dB of its start), so the response is smeared; raise --length\n",
                     response.size(), check.tail_db);
    }
    return true;
}

// The format must consume exactly one double. Text beyond 63 characters is cut off, not overrun.
std::string Format(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A level at the floor has been clamped, so it is shown as a bound, "<= -300 dB", and not as a
// measured value.
std::string Db(double db)
{
    return db <= MAGNITUDE_FLOOR_DB ? Format("<= %.0f dB", MAGNITUDE_FLOOR_DB) : Format("%+.2f dB", db);
}

std::string Hz(double hz) { return Format("%.1f Hz", hz); }

// Assignments appear as the user typed them, in the order given, joined by commas.
std::string Settings(const ResponseRequest &request)
{
    std::string settings;
    for (const std::string &assignment : request.assignments)
        settings += (settings.empty() ? "" : ", ") + assignment;
    return settings.empty() ? "the defaults" : settings;
}

// Evaluates each frequency directly with SpectrumAt instead of picking the nearest bin: 256
// samples at 48000 Hz put the bins 187.5 Hz apart, too coarse for 20 or 50 Hz.
void PrintTable(const std::vector<float> &response, double rate)
{
    std::printf("\n%12s  %12s  %11s\n", "frequency", "magnitude", "phase");
    for (double hz : TABLE_FREQUENCIES) {
        // Half the rate itself is left out too, as PrintSummary gives it. At 32000 Hz the last row
        // is 10000 Hz; at 44100 Hz all ten are printed.
        if (hz >= rate / 2.0)
            break;
        const auto value = SpectrumAt(response, hz, rate);
        std::printf("%12s  %12s  %7.1f deg\n", Hz(hz).c_str(), Db(MagnitudeDb(value)).c_str(),
                    PhaseDegrees(value));
    }
}

void PrintSummary(const ResponseSummary &summary)
{
    std::printf("\ngain at DC (0 Hz): %s\n", Db(summary.dc_db).c_str());
    std::printf("gain at half the sample rate (%s): %s\n", Hz(summary.top.hz).c_str(),
                Db(summary.top.db).c_str());
    // Peak and notch are told against the louder end, when it is no residue.
    const bool dc_louder = summary.dc_db >= summary.top.db;
    // A tie goes to DC. If even the louder end is not above the noise floor, the text stays empty
    // and print_feature leaves the comparison out.
    const double louder = std::max(summary.dc_db, summary.top.db);
    const std::string against = louder > summary.noise_floor_db
                                    ? std::string(dc_louder ? "the gain at DC" : "the gain at half the sample rate")
                                    : std::string();
    auto print_feature = [&](const char *what, const std::optional<ResponsePoint> &point, bool above) {
        if (!point) {
            std::printf("%s: none\n", what);
            return;
        }
        std::printf("%s: %s, %s", what, Hz(point->hz).c_str(), Db(point->db).c_str());
        // The subtraction is turned round for a notch so that the usual distance reads as
        // positive: a notch at -40 dB against 0 dB prints "40.00 dB below".
        if (!against.empty())
            std::printf(", %.2f dB %s %s", above ? point->db - louder : louder - point->db,
                        above ? "above" : "below", against.c_str());
        std::printf("\n");
    };
    print_feature("peak", summary.peak, true);
    print_feature("notch", summary.notch, false);
    std::printf("-3 dB points (3 dB below %s, %s):", summary.reference.c_str(),
                Db(summary.reference_db).c_str());
    if (summary.minus_3db_hz.empty())
        std::printf(" none\n");
    // The space belongs to the format and the comma to the separator, giving " 100.0 Hz, 2000.0
    // Hz"; with an empty list the loop does nothing.
    for (size_t i = 0; i < summary.minus_3db_hz.size(); ++i)
        std::printf("%s %s", i == 0 ? "" : ",", Hz(summary.minus_3db_hz[i]).c_str());
    if (!summary.minus_3db_hz.empty())
        std::printf("\n");
}

// One row for each bin from 0 Hz up, bin k at k * bin_hz. The same text serves as the --csv file
// and as the input of the plot, so a change of columns affects both.
std::string ResponseCsv(const std::vector<std::complex<double>> &spectrum, double bin_hz)
{
    std::string csv = "frequency_hz,magnitude_db,phase_deg\n";
    char row[96];
    for (size_t k = 0; k < spectrum.size(); ++k) {
        std::snprintf(row, sizeof row, "%.9g,%.6f,%.4f\n", static_cast<double>(k) * bin_hz,
                      MagnitudeDb(spectrum[k]), PhaseDegrees(spectrum[k]));
        csv += row;
    }
    return csv;
}

// What ParseSetup has checked and claimed. The unique_ptr makes it movable but not copyable.
struct ResponseSetup {
    int32_t sample_rate = 0;
    int32_t length = 0;
    // Null when no --html was given, which is how WriteFiles knows to skip the page.
    std::unique_ptr<PendingFile> page;  // --html, claimed before the work
    nlohmann::json earlier_curves = nlohmann::json::array(); // from --add-to
};

// What the page draws of a curve is there, of the right kinds: a file
// edited by hand is refused rather than drawn half.
bool IsResponseCurve(const nlohmann::json &curve)
{
    if (!curve.is_object() || !curve.contains("label") || !curve["label"].is_string())
        return false;
    // "hz" has to come first: once it is known to be an array, the sizes of the other two can be
    // compared with it. Each contains test precedes its lookup because operator[] on a const json
    // must not be given a missing key.
    for (const char *field : {"hz", "db", "phase"})
        if (!curve.contains(field) || !curve[field].is_array() ||
            curve[field].size() != curve["hz"].size())
            return false;
    // Only the phase may hold nulls, the gaps where it wraps.
    for (size_t i = 0; i < curve["hz"].size(); ++i)
        if (!curve["hz"][i].is_number() || !curve["db"][i].is_number() ||
            !(curve["phase"][i].is_number() || curve["phase"][i].is_null()))
            return false;
    // A missing summary becomes null and fails the is_object test. The reference binds to a
    // temporary, whose life it extends to the end of the function.
    const auto &summary = curve.contains("summary") ? curve["summary"] : nlohmann::json();
    if (!summary.is_object() || !summary.contains("minus_3db_hz") ||
        !summary["minus_3db_hz"].is_array())
        return false;
    for (const char *field : {"dc_db", "reference_db"})
        if (!summary.contains(field) || !summary[field].is_number())
            return false;
    for (const auto &hz : summary["minus_3db_hz"])
        if (!hz.is_number())
            return false;
    // A response may have no peak or no notch, so null or a missing key is accepted for those two;
    // "top" must be a point.
    for (const char *field : {"top", "peak", "notch"}) {
        const auto &point = summary.contains(field) ? summary[field] : nlohmann::json();
        if (point.is_null() && std::string(field) != "top")
            continue;
        if (!point.is_object() || !point.contains("hz") || !point["hz"].is_number() ||
            !point.contains("db") || !point["db"].is_number())
            return false;
    }
    return summary.contains("reference") && summary["reference"].is_string() &&
           curve.contains("rate") && curve["rate"].is_number() && curve.contains("length") &&
           curve["length"].is_number() && curve.contains("library") && curve["library"].is_string();
}

// The curves of the reports named by --add-to, in order, each as it was.
bool ReadEarlierCurves(const std::vector<std::string> &paths, nlohmann::json *curves,
                       std::string *error)
{
    // Stops at the first bad file or curve. By then curves may hold some entries already, so the
    // caller must discard it on failure, as ParseSetup does.
    for (const std::string &path : paths) {
        const auto data = ReadHtmlReportData(path, "response", error);
        if (!data) {
            *error = "--add-to " + path + ": " + *error;
            return false;
        }
        if (!data->contains("curves") || !(*data)["curves"].is_array()) {
            *error = "--add-to " + path + ": the report holds no curves";
            return false;
        }
        size_t number = 0;
        for (const auto &curve : (*data)["curves"]) {
            // Messages count curves from 1, while number counts from 0.
            if (!IsResponseCurve(curve)) {
                *error = "--add-to " + path + ": its curve " + std::to_string(number + 1) +
                         " is no response curve that modhost wrote";
                return false;
            }
            curves->push_back(curve);
            ++number;
        }
    }
    return true;
}

std::optional<ResponseSetup> ParseSetup(const ResponseRequest &request, std::string *error)
{
    ResponseSetup setup;
    const auto rate = ParseSampleRate(request.sample_rate, error);
    if (!rate)
        return std::nullopt;
    const auto length = ParseLength(request.length, error);
    if (!length)
        return std::nullopt;
    if (!request.csv_path.empty() && !CheckCsvPath(request.csv_path, error))
        return std::nullopt;
    if (!request.plot_path.empty() && !CheckPlotPath(request.plot_path, "--plot", error))
        return std::nullopt;
    if (!request.add_to.empty() && request.html_path.empty()) {
        *error = "--add-to draws earlier curves into a new report: name it with --html FILE";
        return std::nullopt;
    }
    if (!ReadEarlierCurves(request.add_to, &setup.earlier_curves, error))
        return std::nullopt;
    if (!request.html_path.empty()) {
        // Claimed after every other check, so that none of those refusals leaves a claimed page
        // behind.
        setup.page = ClaimHtmlReport(request.html_path, error);
        if (!setup.page)
            return std::nullopt;
    }
    setup.sample_rate = *rate;
    setup.length = *length;
    return setup;
}

nlohmann::json PageData(const ResponseSetup &setup, const ResponseCurve &curve)
{
    // Works on a copy and puts the new curve last, after the earlier ones in the order of the
    // --add-to options.
    nlohmann::json curves = setup.earlier_curves;
    curves.push_back(ResponseCurveData(curve));
    return {{"curves", curves}};
}

std::string PageTitle(const nlohmann::json &data)
{
    const auto &curves = data["curves"];
    // PageData has added the new curve, so there is at least one; a single curve lends the page
    // its label, two give "2 curves".
    if (curves.size() == 1)
        return "modhost response: " + curves[0]["label"].get<std::string>();
    return "modhost response: " + std::to_string(curves.size()) + " curves";
}

// Every file is made whole before any gets its name.
bool WriteFiles(const ResponseRequest &request, ResponseSetup &setup, const ResponseCurve &curve,
                const std::string &csv, const std::string &title, std::string *error)
{
    // Creates the table first but commits it last: if the plot or the page fails, the function
    // returns before the commit and the table never takes its final name.
    std::unique_ptr<PendingFile> table;
    if (!request.csv_path.empty()) {
        table = PendingFile::Create(request.csv_path, csv, error);
        if (!table)
            return false;
    }
    if (!request.plot_path.empty() && !PlotResponse(csv, request.plot_path, title, error))
        return false;
    if (setup.page) {
        const nlohmann::json data = PageData(setup, curve);
        if (!CommitHtmlReport(*setup.page, {"response", PageTitle(data), data}, error))
            return false;
    }
    // Without --csv there is no table, and having got this far is success.
    return !table || table->Commit(error);
}

} // namespace

// Runs the command from request to printed report: options first, then plugs and assignments, then
// the measurement, the files and the text. Each step returns false on failure with the reason in
// error. The results are printed after the files are written, so a run that fails prints no
// figures.
bool RunResponse(const ResponseRequest &request, std::string *error)
{
    auto setup = ParseSetup(request, error);
    if (!setup)
        return false;
    auto module = LoadProbedModule(request.library_path, error);
    if (!module)
        return false;
    const std::vector<PlugInfo> &plugs = module->Plugs();
    const PlugInfo *input =
        ChoosePlug(plugs, request.input_plug, se2::DIR_IN, request.library_path, error);
    if (!input)
        return false;
    const PlugInfo *output =
        ChoosePlug(plugs, request.output_plug, se2::DIR_OUT, request.library_path, error);
    if (!output)
        return false;
    const auto assigned = ParseAssignmentList(request.assignments, plugs, error);
    if (!assigned)
        return false;
    // ImpulseResponse overwrites this plug's buffer in every block, so a value set on it would
    // have no effect; better to refuse it than to report a setting that was not applied.
    if (assigned->count(input->index)) {
        *error = "--set: plug \"" + input->name +
                 "\" takes the impulse; measure through another input with --input";
        return false;
    }

    const auto texts = module->Describe();
    const std::string name = texts && texts->name ? *texts->name : "module";
    // Settings go in after Open and before Start, so the module has them before the impulse
    // arrives; the input is marked as streaming before Start too.
    module->Open(setup->sample_rate, RESPONSE_BLOCK);
    // The map's key is used as a position in plugs, so both must follow the same numbering.
    for (const auto &[index, value] : *assigned)
        module->Set(plugs[static_cast<size_t>(index)], value);
    module->Stream(*input);
    module->Start();
    const std::vector<float> response = ImpulseResponse(*module, *input, *output, setup->length);
    // Has to come before the transform: a single NaN in the response would spread to every bin.
    if (!CheckUsable(response, *input, *output, error))
        return false;

    const double rate = setup->sample_rate;
    const auto spectrum = RealSpectrum(response);
    const ResponseSummary summary = Summarise(response, spectrum, rate);
    const std::string title = name + " " + Trimmed(input->name) + " to " + Trimmed(output->name) + ": " +
                              Settings(request) + " (" + std::to_string(setup->sample_rate) + " Hz)";
    // Shorter than the title, without the plug names, because it has to fit a legend beside other
    // curves.
    const std::string label = name + ": " + Settings(request) + " (" +
                              std::to_string(setup->sample_rate) + " Hz)";
    // Holds pointers to spectrum and summary, both locals here that outlive the WriteFiles call.
    const ResponseCurve curve{label,
                              std::filesystem::path(request.library_path).filename().string(),
                              setup->sample_rate,
                              setup->length,
                              &spectrum,
                              &summary};
    // rate is a double, so the bin width keeps its fraction: 48000 Hz over 4096 samples gives
    // 11.71875 Hz.
    if (!WriteFiles(request, *setup, curve, ResponseCsv(spectrum, rate / setup->length), title, error))
        return false;
    std::printf("%s (%s), \"%s\" to \"%s\", %d samples per second, %d samples\n", name.c_str(),
                std::filesystem::path(request.library_path).filename().string().c_str(), input->name.c_str(),
                output->name.c_str(), setup->sample_rate, setup->length);
    std::printf("settings: %s\n", Settings(request).c_str());
    PrintTable(response, rate);
    PrintSummary(summary);
    return true;
}

} // namespace modhost::tools
