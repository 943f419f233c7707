/*
 * Finds out what is wrong with a file before a loader or parser is blamed, and words the refusal.
 * LibraryFileProblem asks ReadProblem about the path first, then reads the start of the file and
 * passes it to the HeadProblem built for this platform. The first problem found is returned, and
 * an empty string means that none was found. The remaining functions turn failures met later, in a
 * child process, the system loader, libsndfile or a JSON parser, into messages of the same style.
 */
#include "file_problems.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace modhost::tools {

namespace {

// The headers of a library lie in its first bytes; this many hold them all
// for any library a module is built as.
constexpr size_t HEAD_BYTES = 64 * 1024;

// Header fields are looked up in `bytes`, while the extents they name are compared with `size`,
// which may be far larger.
struct FileHead {
    std::vector<unsigned char> bytes;
    uint64_t size = 0; // of the whole file
};

FileHead ReadHead(const std::string &path)
{
    FileHead head;
    // Opening at the end makes tellg give the file's size. A file that does not open leaves an
    // empty head, which neither IsElf nor PeHeader accepts.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        return head;
    head.size = static_cast<uint64_t>(file.tellg());
    file.seekg(0);
    head.bytes.resize(static_cast<size_t>(std::min<uint64_t>(head.size, HEAD_BYTES)));
    file.read(reinterpret_cast<char *>(head.bytes.data()), static_cast<std::streamsize>(head.bytes.size()));
    // Trimmed to what was really read, so that Word's bound never lets through bytes that did not
    // come from the file.
    head.bytes.resize(static_cast<size_t>(file.gcount()));
    return head;
}

// Little-endian words at `at`; 0 past the bytes read.
uint64_t Word(const FileHead &head, uint64_t at, int width)
{
    uint64_t value = 0;
    // From the highest byte down: the bytes 64 86 give 0x86 first, then 0x8664.
    for (int i = width - 1; i >= 0; --i) {
        if (at + i >= head.bytes.size())
            return 0;
        value = value << 8 | head.bytes[static_cast<size_t>(at + i)];
    }
    return value;
}

// The 64 bytes asked for are a whole 64-bit ELF header, so callers may index bytes[4] and bytes[5]
// directly once this is true.
bool IsElf(const FileHead &head)
{
    return head.bytes.size() >= 64 && head.bytes[0] == 0x7F && head.bytes[1] == 'E' &&
           head.bytes[2] == 'L' && head.bytes[3] == 'F';
}

// The offset of the PE header, 0 when the file is no PE image.
uint64_t PeHeader(const FileHead &head)
{
    // 0x40 bytes are needed for the four-byte word at 0x3C to be there.
    if (head.bytes.size() < 0x40 || head.bytes[0] != 'M' || head.bytes[1] != 'Z')
        return 0;
    const uint64_t pe = Word(head, 0x3C, 4);
    // The 24 bytes are the signature and the COFF header after it, so the machine, section count
    // and optional header size can then be read without running past the head.
    if (pe + 24 > head.bytes.size() || head.bytes[pe] != 'P' || head.bytes[pe + 1] != 'E' ||
        head.bytes[pe + 2] != 0 || head.bytes[pe + 3] != 0)
        return 0;
    return pe;
}

std::string CutShort(uint64_t reach, uint64_t size)
{
    return "damaged or cut short: its headers name data up to byte " + std::to_string(reach) +
           ", the file ends at byte " + std::to_string(size);
}

std::string OtherProcessor(const char *what, uint64_t machine)
{
    char text[96];
    // At least four hex digits: machine 183 is shown as 0x00B7.
    std::snprintf(text, sizeof text, "a %s for another processor (machine 0x%04X)", what,
                  static_cast<unsigned>(machine));
    return text;
}

#if defined(_WIN32)

// The furthest byte a PE file's section table names.
uint64_t PeReach(const FileHead &head, uint64_t pe)
{
    const uint64_t sections = Word(head, pe + 6, 2);
    const uint64_t table = pe + 24 + Word(head, pe + 20, 2);
    // The table itself must lie in the file. With pe at 128, an optional header of 224 bytes and 3
    // sections, it starts at 376 and reaches 496.
    uint64_t reach = table + 40 * sections;
    for (uint64_t i = 0; i < sections; ++i) {
        const uint64_t entry = table + 40 * i;
        const uint64_t raw_size = Word(head, entry + 16, 4);
        // A section without raw data, such as uninitialised data, takes nothing from the file, so
        // its file offset is ignored.
        if (raw_size != 0)
            reach = std::max(reach, Word(head, entry + 20, 4) + raw_size);
    }
    return reach;
}

std::string HeadProblem(const FileHead &head)
{
    constexpr uint64_t MACHINE_I386 = 0x14C;
    constexpr uint64_t MACHINE_AMD64 = 0x8664;
    if (IsElf(head))
        return "a Linux library, not a Windows DLL: the Linux modhost loads it";
    const uint64_t pe = PeHeader(head);
    if (pe == 0)
        return "not a module library: not a Windows DLL at all";
    const uint64_t machine = Word(head, pe + 4, 2);
    if (machine == MACHINE_AMD64)
        return "a 64-bit DLL; this host loads 32-bit x86 DLLs only";
    if (machine != MACHINE_I386)
        return OtherProcessor("DLL", machine);
    // The reach is one past the last byte named, so a reach equal to the size is a complete file.
    if (const uint64_t reach = PeReach(head, pe); reach > head.size)
        return CutShort(reach, head.size);
    return "";
}

#else

// The furthest byte an ELF file's headers name: the program and section
// header tables and what each loaded segment takes from the file.
uint64_t ElfReach(const FileHead &head)
{
    const bool wide = head.bytes[4] == 2;
    const uint64_t phoff = Word(head, wide ? 32 : 28, wide ? 8 : 4);
    const uint64_t shoff = Word(head, wide ? 40 : 32, wide ? 8 : 4);
    const uint64_t phentsize = Word(head, wide ? 54 : 42, 2);
    const uint64_t phnum = Word(head, wide ? 56 : 44, 2);
    const uint64_t shentsize = Word(head, wide ? 58 : 46, 2);
    const uint64_t shnum = Word(head, wide ? 60 : 48, 2);
    uint64_t reach = phoff + phentsize * phnum;
    // A zero offset means that there is no section header table, as in a stripped-down library.
    if (shoff != 0)
        reach = std::max(reach, shoff + shentsize * shnum);
    constexpr uint32_t PT_LOAD = 1;
    for (uint64_t i = 0; i < phnum; ++i) {
        const uint64_t entry = phoff + i * phentsize;
        // An entry beyond the bytes read gives type 0 and is passed over here too.
        if (Word(head, entry, 4) != PT_LOAD)
            continue;
        const uint64_t offset = Word(head, entry + (wide ? 8 : 4), wide ? 8 : 4);
        const uint64_t filesz = Word(head, entry + (wide ? 32 : 16), wide ? 8 : 4);
        reach = std::max(reach, offset + filesz);
    }
    return reach;
}

std::string HeadProblem(const FileHead &head)
{
#if defined(__x86_64__)
    constexpr uint64_t OWN_MACHINE = 62; // EM_X86_64
#elif defined(__i386__)
    constexpr uint64_t OWN_MACHINE = 3; // EM_386
#elif defined(__aarch64__)
    constexpr uint64_t OWN_MACHINE = 183; // EM_AARCH64
#else
    constexpr uint64_t OWN_MACHINE = 0; // not checked
#endif
    constexpr int OWN_CLASS = sizeof(void *) == 8 ? 2 : 1;
    if (PeHeader(head) != 0)
        return "a Windows DLL, not a Linux library: modhost.exe loads it";
    if (!IsElf(head))
        return "not a module library: not a Linux shared library at all";
    // Judged before the machine: on x86-64 a 32-bit x86 library would otherwise be reported as one
    // for another processor.
    if (head.bytes[4] != OWN_CLASS)
        return OWN_CLASS == 2 ? "a 32-bit library; this host loads 64-bit libraries only"
                              : "a 64-bit library; this host loads 32-bit libraries only";
    const uint64_t machine = Word(head, 18, 2);
    // Byte 5 is the data encoding, 1 for little-endian, the order in which Word reads.
    if (OWN_MACHINE != 0 && (head.bytes[5] != 1 || machine != OWN_MACHINE))
        return OtherProcessor("library", machine);
    if (const uint64_t reach = ElfReach(head); reach > head.size)
        return CutShort(reach, head.size);
    return "";
}

#endif

} // namespace

std::string FileRefusal(const char *kind, const std::string &path, const std::string &problem)
{
    return std::string(kind) + " '" + path + "': " + problem;
}

std::string ReadProblem(const std::string &path)
{
    struct stat info;
    // EACCES here comes from a folder on the way to the file; the file's own permission shows when
    // it is opened below.
    if (stat(path.c_str(), &info) != 0)
        return errno == EACCES ? "no permission to read it" : "no such file";
    if (S_ISDIR(info.st_mode))
        return "a folder, not a file";
    // Comes before the open, because opening a named pipe for reading would wait for a writer.
    if (!S_ISREG(info.st_mode))
        return "not a regular file";
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return "no permission to read it";
    return "";
}

std::string LibraryFileProblem(const std::string &path)
{
    if (std::string problem = ReadProblem(path); !problem.empty())
        return problem;
    return HeadProblem(ReadHead(path));
}

std::string WhileLoading(const std::string &child_failure)
{
    for (const char *outcome : {"crashed", "hung"}) {
        const std::string prefix = std::string(outcome) + ": ";
        // rfind from position 0 matches at the start alone, so an outcome word later in the text
        // is not taken for the prefix.
        if (child_failure.rfind(prefix, 0) == 0)
            return std::string(outcome) + " while loading: " + child_failure.substr(prefix.size());
    }
    return "failed while loading: " + child_failure;
}

std::string UnreadableWav(const std::string &path)
{
    std::string problem = ReadProblem(path);
    // Called without a handle, sf_strerror tells of the last failed open, so no other sound file
    // may be opened before this.
    if (problem.empty())
        problem = std::string("libsndfile cannot read it: ") + sf_strerror(nullptr);
    return FileRefusal(WAV_FILE, path, problem);
}

std::string LoaderProblem(const std::string &why) { return "the system cannot load it: " + why; }

std::string NotJson(const std::string &path, const std::string &text, size_t byte,
                    const std::string &reason)
{
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return path + ":" + std::to_string(line) + ":" + std::to_string(column) +
           ": not valid JSON: " + reason;
}

} // namespace modhost::tools
