/*
 * Writes float WAV data through libsndfile into a temporary file beside the target and renames it
 * once it has closed without error. Create makes the temporary file, Write appends to it and
 * Commit finishes it; failures in Write or Commit, and destruction without a commit, go through
 * Discard, which deletes it. File-wide state shared with a signal handler holds the pending path
 * and a flag, and the path must be complete before the flag is set.
 */
#include "wav_output.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace modhost::tools {

namespace {

// The temporary file an interrupt must remove: kept where a signal handler
// may read it without allocating.
char g_pending_path[PATH_MAX];
volatile std::sig_atomic_t g_pending = 0;

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Deletes the pending file, then restores the default action and raises the same signal again, so
// the process still ends by that signal and its parent sees why.
extern "C" void RemovePendingAndStop(int signal_number)
{
    if (g_pending)
        unlink(g_pending_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

sigset_t CleanupSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : CLEANUP_SIGNALS)
        sigaddset(&set, signal_number);
    return set;
}

// Makes the file under `name` (a mkstemp template, which it completes) with
// the interrupt signals held back until the handler knows its name, so no
// interrupt can leave it behind.
int MakeWatchedFile(char *name)
{
    const sigset_t set = CleanupSignals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &set, &previous);
    const int fd = mkstemp(name);
    // Saved because the calls below may change errno, which Create turns into the message when
    // mkstemp fails.
    const int error = errno;
    if (fd >= 0) {
        std::snprintf(g_pending_path, sizeof g_pending_path, "%s", name);
        g_pending = 1;
        for (int signal_number : CLEANUP_SIGNALS)
            std::signal(signal_number, RemovePendingAndStop);
    }
    // Restores the caller's mask instead of unblocking outright. An interrupt that arrived
    // meanwhile is delivered here, with the handler already in place.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return fd;
}

void StopWatching()
{
    g_pending = 0;
    for (int signal_number : CLEANUP_SIGNALS)
        std::signal(signal_number, SIG_DFL);
}

std::string CannotWrite(const std::string &path, const std::string &why)
{
    return "cannot write '" + path + "': " + why;
}

// The template for mkstemp: a hidden name beside the output.
std::string TempTemplate(const std::string &path)
{
    // For example "out/mix.wav" gives "out/.mix.wav.XXXXXX". Staying in the target's folder keeps
    // the later rename within one file system.
    const std::filesystem::path target(path);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    return (folder / ("." + target.filename().string() + ".XXXXXX")).string();
}

// mkstemp makes the file private; the finished file gets the usual mode.
void GiveUsualMode(int fd)
{
    // The mask can be read only by setting it, so it is set to 0 and put straight back. A mask of
    // 022 gives mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

} // namespace

bool IsFolder(const std::string &path)
{
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

std::unique_ptr<WavOutput> WavOutput::Create(const std::string &path, int32_t sample_rate,
                                             int32_t channels, std::string *error)
{
    if (path.empty() || path.back() == '/' || IsFolder(path)) {
        *error = CannotWrite(path, "it names a folder, not a file");
        return nullptr;
    }
    std::string temp = TempTemplate(path);
    // Equality is refused too, since the handler's buffer needs room for the terminating null.
    if (temp.size() >= PATH_MAX) {
        *error = CannotWrite(path, "the path is too long");
        return nullptr;
    }
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = MakeWatchedFile(name.data());
    if (fd < 0) {
        *error = CannotWrite(path, std::strerror(errno));
        return nullptr;
    }
    temp = name.data();
    GiveUsualMode(fd);
    // Only the name is needed from here on: libsndfile opens the file again by path.
    close(fd);

    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(temp.c_str(), SFM_WRITE, &info);
    // With no handle to ask, a null argument fetches the error of the failed open.
    if (file == nullptr) {
        *error = CannotWrite(path, sf_strerror(nullptr));
        unlink(temp.c_str());
        StopWatching();
        return nullptr;
    }
    return std::unique_ptr<WavOutput>(new WavOutput(path, temp, file));
}

WavOutput::WavOutput(std::string path, std::string temp_path, void *file)
    : m_path(std::move(path)), m_temp_path(std::move(temp_path)), m_file(file)
{
}

WavOutput::~WavOutput()
{
    if (!m_committed)
        Discard();
}

// May run twice, as when a failed Write is followed by the destructor: the handle is null by then
// and unlinking a missing file does no harm.
void WavOutput::Discard()
{
    if (m_file)
        sf_close(static_cast<SNDFILE *>(m_file));
    m_file = nullptr;
    unlink(m_temp_path.c_str());
    StopWatching();
}

bool WavOutput::Write(const float *samples, int64_t frames, std::string *error)
{
    SNDFILE *file = static_cast<SNDFILE *>(m_file);
    // The message is built before Discard, which closes the handle it is read from.
    if (file == nullptr || sf_writef_float(file, samples, frames) != frames) {
        *error = CannotWrite(m_path, file ? sf_strerror(file) : "the file is closed");
        Discard();
        return false;
    }
    return true;
}

bool WavOutput::Commit(std::string *error)
{
    SNDFILE *file = static_cast<SNDFILE *>(m_file);
    if (file == nullptr) {
        *error = CannotWrite(m_path, "the file is closed");
        return false;
    }
    sf_write_sync(file);
    // Cleared before closing, because sf_close frees the handle even on error and Discard would
    // otherwise close it again.
    m_file = nullptr;
    if (const int code = sf_close(file); code != SF_ERR_NO_ERROR) {
        *error = CannotWrite(m_path, sf_error_number(code));
        Discard();
        return false;
    }
    // Replaces an existing file of that name in one step, so readers see either the old file or
    // the whole new one.
    if (std::rename(m_temp_path.c_str(), m_path.c_str()) != 0) {
        *error = CannotWrite(m_path, std::strerror(errno));
        Discard();
        return false;
    }
    m_committed = true;
    StopWatching();
    return true;
}

} // namespace modhost::tools
