// The words every command uses for what is wrong with a file it was given:
// one refusal per problem, "KIND 'PATH': PROBLEM", whichever command reads
// the file (a library: info, check, render, response and run; a patch: run;
// a WAV file: render --in, a patch's wav source, compare).
#pragma once

#include <cstddef>
#include <string>

namespace modhost::tools {

// The kinds of file named in refusals.
inline const char *const LIBRARY_FILE = "library";
inline const char *const PATCH_FILE = "patch";
inline const char *const WAV_FILE = "WAV file";
inline const char *const REPORT_FILE = "report page";

// "library 'PATH': PROBLEM".
std::string FileRefusal(const char *kind, const std::string &path, const std::string &problem);

// Empty when `path` names a regular file this process may read; else "no
// such file", "a folder, not a file", "not a regular file" or "no permission
// to read it".
std::string ReadProblem(const std::string &path);

// ReadProblem, then what the file's headers say against this build's loader:
// "not a module library: not a Windows DLL at all" (or "not a Linux shared
// library at all"), a library of the other system, "a 64-bit DLL; ..." (or
// "a 32-bit library; ..."), a library for another processor, "damaged or cut
// short: ...". Empty when the loader may try it.
std::string LibraryFileProblem(const std::string &path);

// A library that exports neither version's entry points.
inline const char *const NO_MODULE_EXPORTS =
    "not a module library: it exports neither getModuleProperties and makeModule nor main";

// What became of a child that loaded the library, in these words: its
// failure "crashed: SIGSEGV" gives "crashed while loading: SIGSEGV", "hung:
// ..." "hung while loading: ...", anything else "failed while loading: ...".
std::string WhileLoading(const std::string &child_failure);

// The loader's own refusal of a library the headers did not explain (a
// missing dependency, say): "the system cannot load it: WHY".
std::string LoaderProblem(const std::string &why);

// The refusal of a WAV file that libsndfile did not open: ReadProblem, or
// "libsndfile cannot read it: ..." with libsndfile's own words.
std::string UnreadableWav(const std::string &path);

// "PATH:LINE:COLUMN: not valid JSON: REASON", the place counted from the
// byte at which the parser stopped.
std::string NotJson(const std::string &path, const std::string &text, size_t byte,
                    const std::string &reason);

} // namespace modhost::tools
