/*
 * Draws sample channels, or a CSV the caller has ready, into a PNG by running a plot script, and
 * leaves the data beside the image as a .csv of the same name. PlotSignals checks its channels and
 * builds the CSV, PlotResponse passes its own through, and both end in Plot. Plot checks the path,
 * prepares both files, runs the script and commits the results. Failures return false with the
 * message in *error.
 */
#include "plot.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "pending_file.h"

namespace modhost::tools {

namespace {

const char *const PNG_SUFFIX = ".png";

// The length test must come first: for a shorter text the subtraction would wrap around and
// compare would throw.
bool EndsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A CSV cell in quotes, so that commas in a channel name do not split it. Inner quotes are
// doubled: a"b becomes "a""b".
std::string Quoted(const std::string &name)
{
    std::string cell = "\"";
    for (char c : name)
        cell += c == '"' ? std::string("\"\"") : std::string(1, c);
    return cell + "\"";
}

// Needs channels that passed CheckChannels: it takes the first one's length and indexes all the
// others by it. At a rate of 4, row 1 starts with 0.25.
std::string SignalsCsv(const std::vector<PlotChannel> &channels, double sample_rate)
{
    std::string csv = "time_s";
    for (const PlotChannel &channel : channels)
        csv += "," + Quoted(channel.name);
    csv += "\n";
    const size_t frames = channels.front().samples.size();
    char cell[48];
    for (size_t i = 0; i < frames; ++i) {
        std::snprintf(cell, sizeof cell, "%.9g", static_cast<double>(i) / sample_rate);
        csv += cell;
        for (const PlotChannel &channel : channels) {
            // Nine significant digits are enough to read back the same float.
            std::snprintf(cell, sizeof cell, ",%.9g", static_cast<double>(channel.samples[i]));
            csv += cell;
        }
        csv += "\n";
    }
    return csv;
}

bool CheckChannels(const std::vector<PlotChannel> &channels, double sample_rate, std::string *error)
{
    // Written as a negation so that NaN is refused as well.
    if (!(sample_rate > 0.0)) {
        *error = "--plot: the sample rate must be above 0";
        return false;
    }
    if (channels.empty() || channels.front().samples.empty()) {
        *error = "--plot: there are no samples to plot";
        return false;
    }
    for (const PlotChannel &channel : channels)
        if (channel.samples.size() != channels.front().samples.size()) {
            *error = "--plot: channel \"" + channel.name + "\" has " +
                     std::to_string(channel.samples.size()) + " samples, \"" +
                     channels.front().name + "\" " + std::to_string(channels.front().samples.size()) +
                     "; a plot takes channels of one length";
            return false;
        }
    return true;
}

// The CSV and the image are both made under temporary names, the script
// draws one into the other, and only then do both get their names.
bool Plot(const std::string &csv, const std::string &png_path, std::vector<std::string> arguments,
          std::string *error)
{
    // Comes before any file is made, and guarantees the .png ending that PlotDataPath relies on.
    if (!CheckPlotPath(png_path, "--plot", error))
        return false;
    auto data = PendingFile::Create(PlotDataPath(png_path), csv, error);
    if (!data)
        return false;
    auto image = PendingFile::Create(png_path, "", error);
    if (!image)
        return false;
    // The script takes its mode first, then the two paths, then the rest: {"signals", rate, title}
    // becomes signals, data, image, rate, title. The list must hold at least the mode.
    arguments.insert(arguments.begin() + 1, {data->TempPath(), image->TempPath()});
    if (!RunPlotScript(arguments, error))
        return false;
    struct stat written;
    // The image file was created empty, so its existence proves nothing; only a size above 0 shows
    // that the script drew something.
    if (stat(image->TempPath().c_str(), &written) != 0 || written.st_size == 0) {
        *error = CannotWrite(png_path, "the plot script wrote no image");
        return false;
    }
    // The data is committed first; if that fails, the image's commit is not tried.
    return data->Commit(error) && image->Commit(error);
}

} // namespace

bool CheckPlotPath(const std::string &png_path, const std::string &option, std::string *error)
{
    if (const std::string why = PlotsUnavailable(); !why.empty()) {
        *error = option + ": " + why;
        return false;
    }
    // The ending alone is not a name, so ".png" and "out/.png" are refused. The comparison is
    // case-sensitive, which refuses "a.PNG" too.
    if (!EndsWith(png_path, PNG_SUFFIX) || png_path.size() == std::strlen(PNG_SUFFIX) ||
        EndsWith(png_path, std::string("/") + PNG_SUFFIX)) {
        *error = option + " " + png_path + ": the plot's file name must end in .png";
        return false;
    }
    if (IsFolder(png_path)) {
        *error = CannotWrite(png_path, "it names a folder, not a file");
        return false;
    }
    // Said of the image asked for, not of the data file made beside it first.
    const std::string folder = std::filesystem::path(png_path).parent_path().string();
    // A bare name such as "a.png" has no parent and lands in the current folder, so there is
    // nothing to look up.
    if (!folder.empty() && !std::filesystem::is_directory(folder)) {
        *error = CannotWrite(png_path, "there is no folder '" + folder + "'");
        return false;
    }
    if (IsFolder(PlotDataPath(png_path))) {
        *error = CannotWrite(PlotDataPath(png_path), "it names a folder, not a file");
        return false;
    }
    return true;
}

std::string PlotDataPath(const std::string &png_path)
{
    // Drops the last four characters without looking at them: "out/a.png" becomes "out/a.csv". The
    // path must already be known to end in .png.
    return png_path.substr(0, png_path.size() - std::strlen(PNG_SUFFIX)) + ".csv";
}

bool PlotSignals(const std::vector<PlotChannel> &channels, double sample_rate,
                 const std::string &png_path, std::string *error)
{
    return PlotSignals(channels, sample_rate, png_path, "", error);
}

bool PlotSignals(const std::vector<PlotChannel> &channels, double sample_rate,
                 const std::string &png_path, const std::string &title, std::string *error)
{
    // Must come before SignalsCsv, which reads the first channel unchecked.
    if (!CheckChannels(channels, sample_rate, error))
        return false;
    char rate[32];
    // Seventeen significant digits carry any double through text unchanged.
    std::snprintf(rate, sizeof rate, "%.17g", sample_rate);
    return Plot(SignalsCsv(channels, sample_rate), png_path, {"signals", rate, title}, error);
}

bool PlotResponse(const std::string &csv, const std::string &png_path, const std::string &title,
                  std::string *error)
{
    return Plot(csv, png_path, {"response", title}, error);
}

} // namespace modhost::tools
