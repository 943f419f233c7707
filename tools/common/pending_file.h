// A file that appears under its name only once it is whole: it is made under
// a hidden temporary name in the same folder and renamed on Commit. Until
// then a failure, an early return or an interrupt (SIGINT, SIGTERM, SIGHUP)
// removes it; every pending file of the process is removed on an interrupt.
#pragma once

#include <memory>
#include <string>

namespace modhost::tools {

class PendingFile {
public:
    // An empty temporary file beside `path`; null with *error naming `path`
    // when it names a folder or the file cannot be made there.
    static std::unique_ptr<PendingFile> Create(const std::string &path, std::string *error);
    // The same, holding `text`.
    static std::unique_ptr<PendingFile> Create(const std::string &path, const std::string &text,
                                               std::string *error);
    ~PendingFile(); // removes the temporary file unless committed
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    const std::string &Path() const { return m_path; }
    const std::string &TempPath() const { return m_temp_path; }
    // Gives the temporary file its name; false with *error when the rename fails.
    bool Commit(std::string *error);

private:
    PendingFile(std::string path, std::string temp_path);

    std::string m_path;
    std::string m_temp_path;
    bool m_committed = false;
    PendingFile *m_next_watched = nullptr; // the interrupt handler's list
    friend class PendingFileWatch;
};

// True when `path` names an existing folder (a file cannot take its place).
bool IsFolder(const std::string &path);

// The message for a file that cannot be written: "cannot write 'PATH': WHY".
std::string CannotWrite(const std::string &path, const std::string &why);

// A hidden name beside `path`, for its temporary file: "." + its file name +
// `tail`, in its folder ("." when it names none).
std::string HiddenNameBeside(const std::string &path, const std::string &tail);

} // namespace modhost::tools
