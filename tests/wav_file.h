// A WAV file read back whole through libsndfile, for the tests of the tool on
// either system.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace modhost::test_files {

struct Wav {
    int rate = 0;
    int channels = 0;
    int64_t frames = 0;
    int format = 0;             // libsndfile's SF_FORMAT_* bits
    std::vector<float> samples; // interleaved

    float At(int64_t frame, int channel = 0) const
    {
        return samples[static_cast<size_t>(frame * channels + channel)];
    }
    std::vector<double> Channel(int channel) const
    {
        std::vector<double> one(static_cast<size_t>(frames));
        for (int64_t i = 0; i < frames; ++i)
            one[static_cast<size_t>(i)] = At(i, channel);
        return one;
    }
};

// Every sample the file holds; rate 0 and no samples when libsndfile cannot
// read it.
inline Wav ReadWavFile(const std::filesystem::path &path)
{
    Wav wav;
    SF_INFO info{};
    SNDFILE *file = sf_open(path.string().c_str(), SFM_READ, &info);
    if (file == nullptr)
        return wav;
    wav.rate = info.samplerate;
    wav.channels = info.channels;
    wav.frames = info.frames;
    wav.format = info.format;
    wav.samples.resize(static_cast<size_t>(info.frames * info.channels));
    wav.samples.resize(static_cast<size_t>(sf_readf_float(file, wav.samples.data(), info.frames)) *
                       static_cast<size_t>(info.channels));
    sf_close(file);
    return wav;
}

} // namespace modhost::test_files
