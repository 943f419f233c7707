/*
 * Starts the built tool with its output going to unlinked temporary files, and makes and reads the
 * files its tests need. A ToolProcess opens both stream files before it spawns the child, and
 * Wait() reaps the child before it reads them, so the text is complete. A positive m_pid marks a
 * child still to be reaped: Wait() clears it, and the destructor kills and reaps whatever is left.
 */
#include "cli_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "shared_library.h"

extern char **environ;

namespace modhost::cli_harness {

namespace {

// An unnamed file for a child's stream: made, then unlinked at once.
int UnnamedTempFile()
{
    std::string name = (fs::temp_directory_path() / "modhost-stream-XXXXXX").string();
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return -1;
    unlink(name.c_str());
    // Keeps this descriptor out of the child, which writes through the copies on 1 and 2; dup2
    // leaves the flag off those.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

std::string ReadFrom(int fd)
{
    std::string text;
    // The child's copies share this descriptor's file offset, which stands where the child stopped
    // writing, so reading has to go back to the start.
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0)
        return text;
    char chunk[4096];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

void CloseIfOpen(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

std::string ToolPath()
{
    return ExecutableDir() + "modhost";
}

ToolProcess::ToolProcess(const std::vector<std::string> &args)
{
    std::vector<std::string> words = {ToolPath()};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into the strings of `words`, which must not change or grow until the
    // spawn is done.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    m_out = UnnamedTempFile();
    m_err = UnnamedTempFile();
    // m_pid is still -1 on this path, so Wait() gives the default result, and the destructor
    // closes whichever file was opened.
    if (m_out < 0 || m_err < 0) {
        ADD_FAILURE() << "cannot make files for the streams of " << words[0] << ": " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, m_out, 1);
    posix_spawn_file_actions_adddup2(&actions, m_err, 2);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so the message is made from `failed`, not
    // errno.
    EXPECT_EQ(failed, 0) << "cannot start " << words[0] << ": " << std::strerror(failed);
    if (failed == 0)
        m_pid = pid;
}

ToolProcess::~ToolProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    CloseIfOpen(m_out);
    CloseIfOpen(m_err);
}

RunResult ToolProcess::Wait()
{
    RunResult result;
    if (m_pid <= 0)
        return result;
    int status = 0;
    pid_t ended = -1;
    while ((ended = waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Once reaped, the process id may be given to another process, which the destructor must not
    // kill.
    m_pid = -1;
    if (ended < 0) {
        ADD_FAILURE() << "cannot wait for " << ToolPath() << ": " << std::strerror(errno);
        return result;
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.out = ReadFrom(m_out);
    result.err = ReadFrom(m_err);
    return result;
}

RunResult RunTool(const std::vector<std::string> &args)
{
    return ToolProcess(args).Wait();
}

bool PollUntil(const std::function<bool()> &condition)
{
    for (int i = 0; i < 10000; ++i) {
        if (condition())
            return true;
        usleep(1000);
    }
    return false;
}

TempFolder::TempFolder(const std::string &prefix)
{
    std::string name = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("cannot make a folder " + name + ": " + std::strerror(errno));
    m_path = name;
}

TempFolder::~TempFolder()
{
    // With an error code to fill, remove_all reports a failed removal there instead of throwing
    // out of the destructor.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

std::vector<std::string> FolderEntries(const fs::path &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

Wav ReadWav(const fs::path &path)
{
    const Wav wav = test_files::ReadWavFile(path);
    // A file that could not be read has no format to check; the caller sees its rate of 0.
    if (wav.rate != 0) {
        EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT) << path;
    }
    return wav;
}

void WriteWav(const fs::path &path, int rate, int channels, const std::vector<float> &samples)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // libsndfile counts frames here, not single samples: 8 samples in 2 channels are 4 frames.
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()) / channels);
    sf_close(file);
}

} // namespace modhost::cli_harness
