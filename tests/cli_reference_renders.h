// Commands of modhost whose WAV files are stored as a hash of every sample:
// the Linux and the Windows build must write them bit for bit, since the
// modules are bit-identical across builds and so is what the tool feeds them
// (noise, sweeps, a patch's sources and wiring). modhost_cli_tests holds the
// Linux build to them, modhost_exe_tests the Windows one under wine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ios>
#include <string>
#include <utility>
#include <vector>

#include "test_signals.h"

namespace modhost::reference_renders {

struct ReferenceRender {
    std::string name;
    // The words after "modhost"; $SEP and $DLL are the built modules, $OUT the
    // output (a file for render, a folder for run), $EXAMPLES the patches.
    std::vector<std::string> args;
    std::string wav; // the file written: "$OUT", or one inside it
    int channels;
    int64_t frames;
    uint64_t hash; // test_signals::Hash over the interleaved samples
};

inline const std::vector<ReferenceRender> &ReferenceRenders()
{
    static const std::vector<ReferenceRender> renders = {
        {"square LFO",
         {"render", "$SEP", "--set", "Wave=square", "--set", "Freq=441", "--set", "Depth=10", "--seconds",
          "1", "-o", "$OUT"},
         "$OUT", 1, 44100, 0x1fae98208953dbc5ull},
        {"swept band-pass on noise",
         {"render", "$DLL", "--set", "Filter Type=BP", "--set", "Quality=Fast Modulation", "--in",
          "Input=noise", "--sweep", "Center Freq=200:5000", "--rate", "48000", "--seconds", "1", "-o",
          "$OUT"},
         "$OUT", 1, 48000, 0x72fae1f22fc445beull},
        {"auto-wah patch", {"run", "$EXAMPLES/auto-wah.json", "-o", "$OUT"}, "$OUT/auto-wah.wav", 1, 176400,
         0x35d5fe9db90cdc9aull},
        {"FM pair patch", {"run", "$EXAMPLES/fm-pair.json", "-o", "$OUT"}, "$OUT/fm-pair.wav", 1, 88200, 0xdb613f2990d52845ull},
    };
    return renders;
}

// `text` with every $NAME of `names` replaced by its value.
inline std::string Substituted(std::string text,
                               const std::vector<std::pair<std::string, std::string>> &names)
{
    for (const auto &[name, value] : names)
        for (size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += value.size())
            text.replace(at, name.size(), value);
    return text;
}

// A reference's command as the tool takes it, and the WAV file it writes.
struct FilledRender {
    std::vector<std::string> args;
    std::string wav;
};

// `reference` for the built modules `sep` and `dll`, writing to `out` (a
// render to out.wav, a run into the folder out).
inline FilledRender Filled(const ReferenceRender &reference, const std::string &sep,
                           const std::string &dll, const std::string &out)
{
    const std::vector<std::pair<std::string, std::string>> names = {
        {"$SEP", sep}, {"$DLL", dll}, {"$EXAMPLES", MODHOST_EXAMPLES_DIR},
        {"$OUT", reference.args[0] == "render" ? out + ".wav" : out}};
    FilledRender filled;
    for (const std::string &arg : reference.args)
        filled.args.push_back(Substituted(arg, names));
    filled.wav = Substituted(reference.wav, names);
    return filled;
}

// Every reference made with the modules `sep` and `dll` into `folder`: `run`
// takes the tool's words and answers its exit_code and err, `read` takes a
// WAV path and answers its channels, frames and samples.
template <class Run, class Read>
void ExpectReferenceRenders(const std::string &sep, const std::string &dll,
                            const std::filesystem::path &folder, Run run, Read read)
{
    for (const ReferenceRender &reference : ReferenceRenders()) {
        SCOPED_TRACE(reference.name);
        const FilledRender render = Filled(reference, sep, dll, (folder / reference.name).string());
        const auto result = run(render.args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const auto wav = read(render.wav);
        EXPECT_EQ(wav.channels, reference.channels);
        EXPECT_EQ(wav.frames, reference.frames);
        EXPECT_EQ(test_signals::Hash(wav.samples), reference.hash)
            << std::hex << "0x" << test_signals::Hash(wav.samples);
    }
}

} // namespace modhost::reference_renders
