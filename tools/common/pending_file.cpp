#include "pending_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace modhost::tools {

namespace {

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RemovePendingAndStop(int signal_number);

// Holds the interrupt signals back while it lives: the handler never sees the
// list of pending files half changed, nor a file that is made but not yet in it.
class HeldSignals {
public:
    HeldSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signal_number : CLEANUP_SIGNALS)
            sigaddset(&set, signal_number);
        sigprocmask(SIG_BLOCK, &set, &m_previous);
    }
    ~HeldSignals() { sigprocmask(SIG_SETMASK, &m_previous, nullptr); }
    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;

private:
    sigset_t m_previous;
};

void HandleCleanupSignals(void (*handler)(int))
{
    for (int signal_number : CLEANUP_SIGNALS)
        std::signal(signal_number, handler);
}

// The template for mkstemp: a hidden name beside the output.
std::string TempTemplate(const std::string &path) { return HiddenNameBeside(path, ".XXXXXX"); }

// mkstemp makes the file private; the finished file gets the usual mode.
void GiveUsualMode(int fd)
{
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

bool WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

} // namespace

// The pending files an interrupt must remove, linked through the files
// themselves so that the handler walks them without allocating. Changed only
// with the signals held.
class PendingFileWatch {
public:
    static void Add(PendingFile *file)
    {
        if (s_first == nullptr)
            HandleCleanupSignals(RemovePendingAndStop);
        file->m_next_watched = s_first;
        s_first = file;
    }

    static void Drop(PendingFile *file)
    {
        for (PendingFile **link = &s_first; *link != nullptr; link = &(*link)->m_next_watched)
            if (*link == file) {
                *link = file->m_next_watched;
                break;
            }
        if (s_first == nullptr)
            HandleCleanupSignals(SIG_DFL);
    }

    // Only unlink: safe in a signal handler.
    static void UnlinkAll()
    {
        for (const PendingFile *file = s_first; file != nullptr; file = file->m_next_watched)
            unlink(file->m_temp_path.c_str());
    }

private:
    static PendingFile *s_first;
};

PendingFile *PendingFileWatch::s_first = nullptr;

namespace {

extern "C" void RemovePendingAndStop(int signal_number)
{
    PendingFileWatch::UnlinkAll();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

} // namespace

std::unique_ptr<PendingFile> PendingFile::Create(const std::string &path, const std::string &text,
                                                 std::string *error)
{
    if (path.empty() || path.back() == '/' || IsFolder(path)) {
        *error = CannotWrite(path, "it names a folder, not a file");
        return nullptr;
    }
    const std::string temp = TempTemplate(path);
    if (temp.size() >= PATH_MAX) {
        *error = CannotWrite(path, "the path is too long");
        return nullptr;
    }
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    std::unique_ptr<PendingFile> file;
    int fd = -1;
    {
        const HeldSignals held;
        fd = mkstemp(name.data());
        if (fd < 0) {
            *error = CannotWrite(path, std::strerror(errno));
            return nullptr;
        }
        file.reset(new PendingFile(path, name.data()));
        PendingFileWatch::Add(file.get());
    }
    GiveUsualMode(fd);
    const bool written = WriteAll(fd, text);
    const int write_error = errno;
    if (close(fd) != 0 || !written) {
        *error = CannotWrite(path, std::strerror(written ? errno : write_error));
        return nullptr;
    }
    return file;
}

PendingFile::~PendingFile()
{
    if (m_committed)
        return;
    const HeldSignals held;
    unlink(m_temp_path.c_str());
    PendingFileWatch::Drop(this);
}

bool PendingFile::Commit(std::string *error)
{
    const HeldSignals held;
    if (std::rename(m_temp_path.c_str(), m_path.c_str()) != 0) {
        *error = CannotWrite(m_path, std::strerror(errno));
        return false;
    }
    m_committed = true;
    PendingFileWatch::Drop(this);
    return true;
}

} // namespace modhost::tools
