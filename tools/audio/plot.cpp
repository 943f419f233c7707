/*
 * Turns sample channels or ready-made CSV text into a CSV file and a PNG image drawn by an
 * external Python script. The public entry points meet in Plot, which checks the target path,
 * creates both files under temporary names, runs the script on them and commits them once an image
 * exists. Signals pass CheckChannels before they are turned into CSV, because the conversion
 * relies on a non-empty set of equally long channels. A failing step returns false and leaves its
 * message in the caller's error string, so later steps are skipped.
 */
#include "plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "shared_library.h"
#include "pending_file.h"

extern char **environ;

namespace modhost::tools {

namespace {

const char *const PYTHON = "/usr/bin/python3";
const char *const PLOT_SCRIPT = "modhost_plot.py";
const char *const PNG_SUFFIX = ".png";

// The length test must come first: with a text shorter than the suffix, the unsigned subtraction
// would wrap to a huge position.
bool EndsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The last line the script wrote on stderr: its own message, or Python's.
std::string LastLine(const std::string &text)
{
    // Trailing line breaks are skipped first, so the final newline does not yield an empty line.
    // For "Traceback\nbad file\n", end is 17 and start is 9, which gives the 8 characters from
    // position 10, "bad file".
    size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return "";
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// Runs the plot script with `arguments` as its own argument vector (no
// shell: the paths are the user's). Its output is read for the message.
bool RunPlotScript(const std::vector<std::string> &arguments, std::string *error)
{
    if (access(PYTHON, X_OK) != 0) {
        *error = std::string("--plot needs ") + PYTHON +
                 " with matplotlib; it is not installed (Debian: python3-matplotlib)";
        return false;
    }
    const std::string script = ExecutableDir() + PLOT_SCRIPT;
    if (access(script.c_str(), R_OK) != 0) {
        *error = "--plot: the plot script '" + script + "' is missing beside modhost";
        return false;
    }
    std::vector<std::string> words = {PYTHON, script};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers refer to the strings inside words, so words must not grow or change until the
    // spawn has returned.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    // The argument vector has to end with a null pointer, which is how the spawned program's
    // argument count is found.
    argv.push_back(nullptr);

    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        *error = std::string("--plot: cannot start ") + PYTHON + ": " + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard output and standard error share one pipe, so the line reported on failure is the
    // last from either stream. The duplicates are made before the original ends are closed, since
    // actions run in the order they were added.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, which is why the message
    // below is built from failed.
    const int failed = posix_spawn(&pid, PYTHON, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end before reading; while it stays open, read would never
    // report the end of the output.
    close(pipe_ends[1]);
    std::string said;
    if (failed == 0) {
        char chunk[4096];
        // The pipe is drained before the wait: a child blocked on a full pipe could not exit, and
        // both processes would hang. A read interrupted by a signal is retried.
        for (ssize_t got; (got = read(pipe_ends[0], chunk, sizeof chunk)) != 0;) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            said.append(chunk, static_cast<size_t>(got));
        }
    }
    close(pipe_ends[0]);
    if (failed != 0) {
        *error = std::string("--plot: cannot start ") + PYTHON + ": " + std::strerror(failed);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A script killed by a signal fails here too, as only a normal exit with status 0 counts.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    const std::string line = LastLine(said);
    *error = "--plot: the plot script failed" + (line.empty() ? std::string() : ": " + line);
    return false;
}

// Wraps a name as one CSV cell, doubling inner quotes, so that a"b becomes "a""b" and commas in a
// name do not split the column.
std::string Quoted(const std::string &name)
{
    std::string cell = "\"";
    for (char c : name)
        cell += c == '"' ? std::string("\"\"") : std::string(1, c);
    return cell + "\"";
}

// Writes one row per frame, with the time first and then each channel's sample. The first channel
// sets the row count, so channels must be non-empty and none shorter than it. At 48000 samples a
// second, frame 1 starts with 2.08333333e-05.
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
            // Nine significant digits are enough to recover a float exactly.
            std::snprintf(cell, sizeof cell, ",%.9g", static_cast<double>(channel.samples[i]));
            csv += cell;
        }
        csv += "\n";
    }
    return csv;
}

bool CheckChannels(const std::vector<PlotChannel> &channels, double sample_rate, std::string *error)
{
    // Written as a negated comparison so that a rate that is not a number is refused along with
    // zero and negatives.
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
    // This has to precede PlotDataPath, which cuts off the suffix without looking at it.
    if (!CheckPlotPath(png_path, "--plot", error))
        return false;
    auto data = PendingFile::Create(PlotDataPath(png_path), csv, error);
    if (!data)
        return false;
    auto image = PendingFile::Create(png_path, "", error);
    if (!image)
        return false;
    // The two paths go right after the mode word, so "signals", rate, title becomes "signals", CSV
    // path, image path, rate, title. The list must therefore hold at least its mode word.
    arguments.insert(arguments.begin() + 1, {data->TempPath(), image->TempPath()});
    if (!RunPlotScript(arguments, error))
        return false;
    // An exit status of 0 is not taken as proof of an image: the file was created empty, so a size
    // of 0 means nothing was drawn.
    struct stat written;
    if (stat(image->TempPath().c_str(), &written) != 0 || written.st_size == 0) {
        *error = CannotWrite(png_path, "the plot script wrote no image");
        return false;
    }
    return data->Commit(error) && image->Commit(error);
}

} // namespace

bool CheckPlotPath(const std::string &png_path, const std::string &option, std::string *error)
{
    // A bare ".png" is refused, with or without a folder before it, because no name would remain
    // for the image or its data file.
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
    // An empty folder part means the current directory, so there is nothing to check.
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

// Swaps the suffix, so "out/a.png" gives "out/a.csv". The path must already end in .png, as
// exactly that many characters are removed.
std::string PlotDataPath(const std::string &png_path)
{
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
    if (!CheckChannels(channels, sample_rate, error))
        return false;
    char rate[32];
    // Seventeen significant digits let the script recover the exact double.
    std::snprintf(rate, sizeof rate, "%.17g", sample_rate);
    return Plot(SignalsCsv(channels, sample_rate), png_path, {"signals", rate, title}, error);
}

bool PlotResponse(const std::string &csv, const std::string &png_path, const std::string &title,
                  std::string *error)
{
    return Plot(csv, png_path, {"response", title}, error);
}

} // namespace modhost::tools
