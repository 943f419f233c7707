// modhost compare: two renders sample by sample, for regressions. The peak
// and RMS of their difference in dBFS, where they first differ, and whether
// that is within a tolerance.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "file_problems.h"
#include "number_text.h"

namespace modhost::tools {

namespace {

// Frames read at a time from each file.
constexpr sf_count_t CHUNK_FRAMES = 65536;

// Owns the open handle and closes it when destroyed. OpenSound hands it out in a unique_ptr, so
// each early return in RunCompare closes whatever was opened by then, and closes it once.
struct SoundFile {
    std::string path;
    // The braces zero the struct; libsndfile expects the format field to be zero when it opens an
    // ordinary file for reading.
    SF_INFO info{};
    SNDFILE *handle = nullptr;
    ~SoundFile()
    {
        if (handle != nullptr)
            sf_close(handle);
    }
};

std::unique_ptr<SoundFile> OpenSound(const std::string &path, std::string *error)
{
    auto file = std::make_unique<SoundFile>();
    file->path = path;
    file->handle = sf_open(path.c_str(), SFM_READ, &file->info);
    if (file->handle == nullptr) {
        *error = UnreadableWav(path);
        return nullptr;
    }
    return file;
}

// One line naming every way the two files differ in shape; empty when none.
std::string ShapeMismatch(const SoundFile &a, const SoundFile &b)
{
    std::string differences;
    // Appends one part per property that differs, so a single message can read "44100 against
    // 48000 samples per second, 1 against 2 channels".
    auto add = [&](int64_t first, int64_t second, const char *unit) {
        if (first != second)
            differences += (differences.empty() ? "" : ", ") + std::to_string(first) + " against " +
                           std::to_string(second) + " " + unit;
    };
    add(a.info.samplerate, b.info.samplerate, "samples per second");
    add(a.info.channels, b.info.channels, "channels");
    add(a.info.frames, b.info.frames, "frames");
    if (differences.empty())
        return "";
    return "'" + a.path + "' and '" + b.path + "' cannot be compared: " + differences;
}

// The same value, NaN included: a NaN against a NaN is no difference.
bool SameValue(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// How far apart two samples are; infinite when only one is a number or the
// two are different infinities.
double Distance(float a, float b)
{
    if (SameValue(a, b))
        return 0.0;
    // Widened before subtracting: 3e38 and -3e38 lie 6e38 apart, which a float cannot hold but a
    // double can. With equal values already returned, a result that is not finite means that a NaN
    // or an infinity took part.
    const double distance = std::fabs(static_cast<double>(a) - static_cast<double>(b));
    return std::isfinite(distance) ? distance : HUGE_VAL;
}

struct Sample {
    int64_t frame = -1; // -1: none
    int channel = 0;
    float a = 0.0f, b = 0.0f;
};

// What ReadAll gathers over both files. As long as first.frame is -1 no sample has differed, and
// RunCompare prints IDENTICAL on that ground.
struct Differences {
    double peak = 0.0;
    double sum_of_squares = 0.0;
    Sample peak_at;
    Sample first;
};

// Needs two files that ShapeMismatch found alike: the channel count and length of `a` size the
// buffers and bound the loops for both. It reads from the handles' current position, so it works
// once per opened pair.
bool ReadAll(SoundFile &a, SoundFile &b, Differences *found, std::string *error)
{
    const int channels = a.info.channels;
    std::vector<float> left(static_cast<size_t>(CHUNK_FRAMES * channels));
    std::vector<float> right(left.size());
    for (int64_t start = 0; start < a.info.frames; start += CHUNK_FRAMES) {
        // The last chunk may be shorter: 150000 frames are read as 65536, 65536 and 18928.
        const sf_count_t want = std::min<sf_count_t>(CHUNK_FRAMES, a.info.frames - start);
        for (SoundFile *file : {&a, &b}) {
            float *into = file == &a ? left.data() : right.data();
            // A short count would leave samples of the previous chunk in the buffer, so it ends
            // the comparison instead of being measured.
            if (sf_readf_float(file->handle, into, want) != want) {
                *error = FileRefusal(WAV_FILE, file->path,
                                     "it ends before the " + std::to_string(file->info.frames) +
                                         " frames its header names");
                return false;
            }
        }
        for (sf_count_t i = 0; i < want * channels; ++i) {
            const float x = left[static_cast<size_t>(i)];
            const float y = right[static_cast<size_t>(i)];
            const double distance = Distance(x, y);
            if (distance == 0.0)
                continue;
            // Samples are interleaved by channel: in a stereo file i = 5 is frame start + 2,
            // channel 1.
            const Sample here{start + i / channels, static_cast<int>(i % channels), x, y};
            if (found->first.frame < 0)
                found->first = here;
            // Strictly greater, so that among equal peaks the earliest is the one reported.
            if (distance > found->peak) {
                found->peak = distance;
                found->peak_at = here;
            }
            found->sum_of_squares += distance * distance;
        }
    }
    return true;
}

std::string Decibels(double db)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.2f dBFS", db);
    return text;
}

// Full scale 1.0 is 0 dBFS and 0.5 is -6.02 dBFS. Zero and infinity get fixed words, so that the
// text does not depend on how the C library prints infinities.
std::string Level(double amplitude)
{
    if (amplitude == 0.0)
        return "-inf dBFS";
    if (!std::isfinite(amplitude))
        return "inf dBFS";
    return Decibels(20.0 * std::log10(amplitude));
}

// Nine significant digits are enough to tell any two different floats apart, so two samples that
// differ never print as the same number.
std::string Value(float value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

std::string Place(const Sample &sample, int rate)
{
    char seconds[40];
    std::snprintf(seconds, sizeof seconds, "%.6f", static_cast<double>(sample.frame) / rate);
    return "frame " + std::to_string(sample.frame) + " (" + seconds + " s), channel " +
           std::to_string(sample.channel);
}

} // namespace

// The return value says whether the comparison could be made, *within how it came out. On false
// *error is set and *within is left untouched.
bool RunCompare(const CompareRequest &request, bool *within, std::string *error)
{
    // Parsed before the files are opened, so a mistyped tolerance is refused without any reading.
    // Left empty when none was given, which later means that no difference is accepted.
    std::optional<double> tolerance;
    if (!request.tolerance.empty()) {
        tolerance = ParseDisplayedNumber(request.tolerance);
        if (!tolerance) {
            *error = "--tolerance " + request.tolerance +
                     ": expected a level in dBFS, a finite number such as -90";
            return false;
        }
    }
    auto a = OpenSound(request.first_path, error);
    if (!a)
        return false;
    auto b = OpenSound(request.second_path, error);
    if (!b)
        return false;
    if (const std::string mismatch = ShapeMismatch(*a, *b); !mismatch.empty()) {
        *error = mismatch;
        return false;
    }
    Differences found;
    if (!ReadAll(*a, *b, &found, error))
        return false;
    const int rate = a->info.samplerate;
    const int64_t samples = a->info.frames * a->info.channels;
    // The mean is taken over the samples of all channels, not over frames. Files without frames
    // would divide by zero, so they get 0 and come out as identical.
    const double rms = samples > 0 ? std::sqrt(found.sum_of_squares / samples) : 0.0;
    std::printf("A: %s\nB: %s\n%lld frames, %d channel(s), %d samples per second\n",
                a->path.c_str(), b->path.c_str(), static_cast<long long>(a->info.frames),
                a->info.channels, rate);
    std::printf("peak difference:  %s", Level(found.peak).c_str());
    if (found.peak_at.frame >= 0)
        std::printf(", at %s", Place(found.peak_at, rate).c_str());
    std::printf("\nRMS difference:   %s\n", Level(rms).c_str());
    if (found.first.frame < 0) {
        std::printf("IDENTICAL\n");
        *within = true;
        return true;
    }
    std::printf("first difference: %s: %s in A, %s in B\n", Place(found.first, rate).c_str(),
                Value(found.first.a).c_str(), Value(found.first.b).c_str());
    // The peak is above zero from here on, so its logarithm is defined. A peak of 0.001 is -60
    // dBFS: it passes a tolerance of -50 and fails one of -90. An infinite peak stays above any
    // finite tolerance.
    const std::string limit = tolerance ? Decibels(*tolerance) : "";
    *within = tolerance && 20.0 * std::log10(found.peak) <= *tolerance;
    if (*within)
        std::printf("WITHIN TOLERANCE: the peak difference is at or below %s\n", limit.c_str());
    else if (tolerance)
        std::printf("DIFFERENT: the peak difference is above %s\n", limit.c_str());
    else
        std::printf("DIFFERENT (give --tolerance DB to allow a difference up to that level)\n");
    return true;
}

} // namespace modhost::tools
