// PendingFile on Windows: the hidden file is made with CREATE_NEW under a
// random suffix, replaces its target on Commit, and a console interrupt
// (Ctrl+C, Ctrl+Break, the window closed) removes every pending one. The
// interrupt handler runs on a thread of its own, so the list is locked.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>

#include "pending_file.h"
#include "windows_text.h"

namespace modhost::tools {

namespace {

// Guards s_first and the m_next_watched links of every listed file.
std::mutex g_watch_lock;

std::string TempName(const std::string &path, uint32_t suffix)
{
    char tail[16];
    // The mask keeps 24 bits, so the tail is a dot and exactly six hex digits: 0x12ab gives
    // ".0012ab".
    std::snprintf(tail, sizeof tail, ".%06x", suffix & 0xFFFFFF);
    return HiddenNameBeside(path, tail);
}

bool WriteAll(HANDLE file, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        // WriteFile counts in a DWORD, so a longer text goes out in pieces of at most 1 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
        // A write that succeeds with no bytes also counts as failure; otherwise the loop would
        // never advance.
        if (!WriteFile(file, text.data() + done, chunk, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

} // namespace

class PendingFileWatch {
public:
    static void Add(PendingFile *file)
    {
        const std::lock_guard<std::mutex> held(g_watch_lock);
        if (s_first == nullptr)
            SetConsoleCtrlHandler(RemoveAllOnInterrupt, TRUE);
        file->m_next_watched = s_first;
        s_first = file;
    }

    static void Drop(PendingFile *file)
    {
        const std::lock_guard<std::mutex> held(g_watch_lock);
        // Walks the links rather than the files, so the first entry is taken out like any other. A
        // file not in the list changes nothing.
        for (PendingFile **link = &s_first; *link != nullptr; link = &(*link)->m_next_watched)
            if (*link == file) {
                *link = file->m_next_watched;
                break;
            }
    }

private:
    // Answers FALSE: the default handler then ends the process.
    static BOOL WINAPI RemoveAllOnInterrupt(DWORD)
    {
        // Held for the whole walk: a destructor on another thread waits in Drop, so no listed file
        // is freed while its path is being read.
        const std::lock_guard<std::mutex> held(g_watch_lock);
        for (const PendingFile *file = s_first; file != nullptr; file = file->m_next_watched)
            DeleteFileA(file->m_temp_path.c_str());
        return FALSE;
    }

    static PendingFile *s_first;
};

PendingFile *PendingFileWatch::s_first = nullptr;

std::unique_ptr<PendingFile> PendingFile::Create(const std::string &path, const std::string &text,
                                                 std::string *error)
{
    if (path.empty() || path.back() == '/' || path.back() == '\\' || IsFolder(path)) {
        *error = CannotWrite(path, "it names a folder, not a file");
        return nullptr;
    }
    std::random_device entropy;
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string temp;
    // Only a name already taken leads to another try, up to 100; any other error ends the search
    // at once.
    for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        temp = TempName(path, entropy());
        handle = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            *error = CannotWrite(path, WindowsErrorText(GetLastError()));
            return nullptr;
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        *error = CannotWrite(path, "no free temporary name beside it");
        return nullptr;
    }
    // From here the object owns the temporary file: an early return destroys it, and its
    // destructor deletes the file.
    std::unique_ptr<PendingFile> file(new PendingFile(path, temp));
    PendingFileWatch::Add(file.get());
    const bool written = WriteAll(handle, text);
    // Saved before CloseHandle can overwrite it; it is used only when the write failed.
    const DWORD write_error = GetLastError();
    // CloseHandle comes first in the test so that it runs even after a failed write. The file was
    // opened without sharing, so the destructor could not delete it while the handle is open.
    if (!CloseHandle(handle) || !written) {
        *error = CannotWrite(path, WindowsErrorText(written ? GetLastError() : write_error));
        return nullptr;
    }
    return file;
}

PendingFile::~PendingFile()
{
    if (m_committed)
        return;
    // Deleted before it leaves the list: an interrupt between the two steps then finds the file
    // already gone instead of missing one that remains.
    DeleteFileA(m_temp_path.c_str());
    PendingFileWatch::Drop(this);
}

bool PendingFile::Commit(std::string *error)
{
    // A failed move leaves m_committed false, so the destructor still removes the temporary file.
    if (!MoveFileExA(m_temp_path.c_str(), m_path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        *error = CannotWrite(m_path, WindowsErrorText(GetLastError()));
        return false;
    }
    m_committed = true;
    PendingFileWatch::Drop(this);
    return true;
}

} // namespace modhost::tools
