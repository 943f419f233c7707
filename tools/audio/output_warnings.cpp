/*
 * Gathers what a run's channels and module inputs carried, then turns it into one-line warnings.
 * Block by block, ChannelWatch::Add collects a channel's peak and ModuleWatch::Observe the span of
 * each sample input and the values of list plugs. After the run the warning functions read these
 * watches: silence, level and clipping give at most one Warning each, while RangeWarnings appends
 * to the caller's list. SilenceReason supplies the text that SilenceWarning puts after its colon.
 * Spans are kept as raw samples and turned into displayed units, ten times larger, for the
 * messages.
 */
#include "output_warnings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "plug_range.h"
#include "plug_text.h"

namespace modhost::tools {

namespace {

// "%g" of a number: "0.001", "220", "-5".
std::string Number(double value)
{
    // %g keeps six significant digits, so a float such as 0.0001f, widened to double, still prints
    // as 0.0001.
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string Fixed(double value, int decimals)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// The displayed number a control sample stands for.
double Displayed(float sample) { return static_cast<double>(sample) * 10.0; }

// A plug's stated range, in displayed units and as the samples they give;
// null when the plug states none.
std::optional<PlugRange> StatedRange(const PlugInfo &plug)
{
    if (!IsSampleInput(plug) || !plug.range_text)
        return std::nullopt;
    return ParsePlugRange(*plug.range_text);
}

// A fresh span also has low and high at 0, so seen is needed to tell an input that carried zeros
// from one that was not observed. Non-finite samples are left out of low and high, hence the
// separate test.
bool AlwaysZero(const ModuleWatch::Span &span)
{
    return span.seen && !span.not_finite && span.low == 0.0f && span.high == 0.0f;
}

// "stays at 0.001" or "goes from -5 to 5", in displayed units.
std::string SpanText(const ModuleWatch::Span &span)
{
    if (span.low == span.high)
        return "is " + Number(Displayed(span.low));
    return "goes from " + Number(Displayed(span.low)) + " to " + Number(Displayed(span.high));
}

// Cycles per second per unit of Undulo's "Freq" sample: 10, or 10000 once its
// "Freq scale" has been kHz.
double UnduloHzPerSample(const ModuleWatch &watch)
{
    // One non-zero value at any time picks 10000 for the whole run, because the span does not
    // record which samples went with which setting. Without the plug, or with only 0 seen, the
    // factor stays 10.
    bool khz = false;
    if (const PlugInfo *scale = FindPlug(watch.Plugs(), "Freq scale"))
        for (int32_t value : watch.ListValues(scale->index))
            khz = khz || value != 0;
    return khz ? 10000.0 : 10.0;
}

// Undulo's rules: at or below 0.1 Hz it idles and passes In x Offset;
// running, it gives (wave x Depth + Offset) x In.
std::string UnduloReason(const LoadedModule &module, const ModuleWatch &watch)
{
    const std::vector<PlugInfo> &plugs = module.Plugs();
    const PlugInfo *freq = FindPlug(plugs, "Freq");
    const PlugInfo *offset = FindPlug(plugs, "Offset");
    const PlugInfo *depth = FindPlug(plugs, "Depth");
    if (!freq || !offset || !depth || !IsSampleInput(*freq))
        return "";
    // With a non-finite sample the span no longer describes all that the input carried, so no
    // reason is given.
    const ModuleWatch::Span &f = watch.InputSpan(freq->index);
    if (!f.seen || f.not_finite)
        return "";
    // The highest frequency decides: if even that one idles, the module idled throughout. A
    // constant sample of 0.0001 with factor 10 gives 0.001 Hz, which idles.
    const double scale = UnduloHzPerSample(watch);
    const auto highest = static_cast<float>(scale * f.high);
    const bool idles = !(static_cast<double>(highest) > 0.1);
    if (idles && AlwaysZero(watch.InputSpan(offset->index))) {
        // The default is stated in displayed units, so it is converted to a sample first. The
        // exact comparison holds only for an input that stayed at that one value.
        const bool at_default = freq->default_value && f.low == f.high &&
                                DisplayedToSample(*freq->default_value) == f.low;
        const std::string hz = Number(static_cast<double>(highest)) + " Hz";
        return "Undulo at or below 0.1 Hz passes In x Offset, and its \"Freq\" " +
               std::string(f.low == f.high ? "stays at " : "reaches at most ") + hz +
               (at_default ? " (its default)" : "") + " while \"Offset\" is 0";
    }
    // With both at 0 the running formula gives 0, and so does the idle one, In x Offset. The
    // reason therefore also covers stretches where a varying Freq dropped to idling.
    if (!idles && AlwaysZero(watch.InputSpan(depth->index)) &&
        AlwaysZero(watch.InputSpan(offset->index)))
        return "Undulo gives (wave x Depth + Offset) x In, and its \"Depth\" and \"Offset\" are 0";
    return "";
}

} // namespace

// Call once per block, with first_frame the position of samples[0] in the whole run: a peak at
// index 3 of a block starting at 512 is stored as frame 515.
void ChannelWatch::Add(const float *samples, int32_t count, int64_t first_frame)
{
    for (int32_t i = 0; i < count; ++i) {
        const float magnitude = std::fabs(samples[i]);
        // A NaN or infinity stays out of the peak, which keeps the level arithmetic finite, but
        // the flag stops the channel from counting as silent.
        if (!std::isfinite(magnitude)) {
            m_not_finite = true;
            continue;
        }
        // The strict comparison keeps the earliest frame when the same peak comes again.
        if (magnitude > m_peak) {
            m_peak = magnitude;
            m_peak_frame = first_frame + i;
        }
    }
    m_frames += count;
}

// Keeps a pointer to the module's plug list and gives each plug one slot, indexed by plug.index.
// The list must stay in place for as long as the watch is used.
ModuleWatch::ModuleWatch(const LoadedModule &module)
    : m_plugs(&module.Plugs()), m_spans(module.Plugs().size()), m_lists(module.Plugs().size())
{
}

void ModuleWatch::Observe(LoadedModule &module, int32_t count)
{
    for (const PlugInfo &plug : module.Plugs()) {
        const auto pin = static_cast<size_t>(plug.index);
        // A block without samples leaves the spans untouched.
        if (IsSampleInput(plug) && count > 0) {
            Span &span = m_spans[pin];
            const float *samples = module.Buffer(plug.index);
            for (int32_t i = 0; i < count; ++i) {
                const float sample = samples[i];
                if (!std::isfinite(sample)) {
                    span.not_finite = true;
                    continue;
                }
                // The first finite sample sets both ends whatever its value. Otherwise the initial
                // 0 would remain as a bound, and an input running from 2 to 3 would be recorded as
                // 0 to 3.
                if (!span.seen || sample < span.low)
                    span.low = sample;
                if (!span.seen || sample > span.high)
                    span.high = sample;
                span.seen = true;
            }
        } else if (const auto value = module.Instance().HeldListValue(plug)) {
            // What the module itself reads at every sample.
            std::vector<int32_t> &seen = m_lists[pin];
            // Each value is stored once, in the order first seen, so the list grows with the
            // number of distinct settings and not with the number of blocks.
            if (std::find(seen.begin(), seen.end(), *value) == seen.end())
                seen.push_back(*value);
        }
    }
}

std::optional<Warning> SilenceWarning(const std::string &channel, const ChannelWatch &watch,
                                      const std::string &reason)
{
    // A watch that was given no frames also reports Silent(), so an empty run is sorted out here.
    if (watch.Frames() == 0 || !watch.Silent())
        return std::nullopt;
    return Warning{"silent", channel + " is silent throughout" +
                                 (reason.empty() ? std::string() : ": " + reason)};
}

std::optional<Warning> LevelWarning(const std::string &channel, const ChannelWatch &watch,
                                    int32_t sample_rate)
{
    // A peak of exactly 1 is 0 dBFS and gives no warning.
    if (!(watch.Peak() > 1.0f))
        return std::nullopt;
    // A peak of 2 gives 20 x log10(2), shown as +6.0 dBFS. A peak of 1.001 rounds to +0.0, and the
    // plain peak in brackets still shows the excess. Frame 22050 at 44100 Hz is printed as 0.500
    // s.
    const double db = 20.0 * std::log10(static_cast<double>(watch.Peak()));
    return Warning{"above_0_dbfs",
                   channel + " goes above 0 dBFS: it peaks at +" + Fixed(db, 1) + " dBFS (" +
                       Number(watch.Peak()) + ") at " +
                       Fixed(static_cast<double>(watch.PeakFrame()) / sample_rate, 3) +
                       " s (sample " + std::to_string(watch.PeakFrame()) + ")"};
}

std::string SilenceReason(LoadedModule &module, const ModuleWatch &watch)
{
    const auto texts = module.Describe();
    for (const PlugInfo &plug : module.Plugs())
        if (IsSampleInput(plug) && !plug.range_text) {
            if (AlwaysZero(watch.InputSpan(plug.index)))
                return "its " + Quoted(plug.name) + " is 0 throughout";
            // Only the first such input is looked at; later ones at 0 do not explain the silence.
            break;
        }
    if (texts && texts->name == std::string("Undulo"))
        return UnduloReason(module, watch);
    return "";
}

// Undulo's "Freq" states the span of a slow oscillator, but its rules run it
// at any frequency whose cycle is two samples or longer (it is an FM
// oscillator too): above the stated span only what passes half the rate is
// out of its reach.
std::optional<Warning> UnduloFreqWarning(const std::string &name, const PlugInfo &freq,
                                         const PlugRange &range, const ModuleWatch &watch,
                                         int32_t sample_rate)
{
    // The caller has made sure that the span was seen; otherwise its initial zeros would be judged
    // as samples. A value below the range is reported first and ends the check, so one plug gives
    // at most one warning.
    const ModuleWatch::Span &span = watch.InputSpan(freq.index);
    if (span.low < range.low_sample)
        return Warning{"out_of_range", Quoted(name) + " " + SpanText(span) +
                                           ", below its range " + Number(range.low) + " to " +
                                           Number(range.high)};
    // With the kHz factor a sample of 2.4 is 24000 Hz, which at a rate of 48000 is exactly half
    // and passes; 2.5 gives 25000 Hz and a warning.
    const double highest = static_cast<double>(span.high) * UnduloHzPerSample(watch);
    if (highest <= sample_rate / 2.0)
        return std::nullopt;
    return Warning{"out_of_range", Quoted(name) + " reaches " + Number(highest) +
                                       " Hz, above half the sample rate (" +
                                       Number(sample_rate / 2.0) +
                                       " Hz), where a cycle is shorter than two samples"};
}

// Appends to warnings, which must not be null, and leaves earlier entries alone. Plugs without a
// stated range or without a finite sample are passed over.
void RangeWarnings(const std::string &plug_prefix, LoadedModule &module,
                   const ModuleWatch &watch, int32_t sample_rate, std::vector<Warning> *warnings)
{
    const auto texts = module.Describe();
    const bool undulo = texts && texts->name == std::string("Undulo");
    for (const PlugInfo &plug : module.Plugs()) {
        const auto range = StatedRange(plug);
        const ModuleWatch::Span &span = watch.InputSpan(plug.index);
        if (!range || !span.seen)
            continue;
        if (undulo && plug.name == "Freq") {
            if (auto warning =
                    UnduloFreqWarning(plug_prefix + plug.name, plug, *range, watch, sample_rate))
                warnings->push_back(*warning);
            continue;
        }
        // Compared as samples, with both bounds included; only the message uses displayed units,
        // so a sample of 0.75 is reported as 7.5.
        if (span.low >= range->low_sample && span.high <= range->high_sample)
            continue;
        warnings->push_back({"out_of_range", Quoted(plug_prefix + plug.name) + " " +
                                                 SpanText(span) + ", outside its range " +
                                                 Number(range->low) + " to " +
                                                 Number(range->high)});
    }
}

std::optional<Warning> ClipWarning(const std::string &file, const WavOutput &wav)
{
    if (wav.ClippedSamples() == 0)
        return std::nullopt;
    return Warning{"clipped", file + ": " + std::to_string(wav.ClippedSamples()) +
                                  " sample(s) beyond -1 to 1 clipped to full scale in " +
                                  WavFormatName(wav.Format()) +
                                  " (the float format keeps them)"};
}

void PrintWarnings(const std::vector<Warning> &warnings)
{
    // The message goes in as an argument and not as the format, so a percent sign in a file or
    // plug name prints as it is.
    for (const Warning &warning : warnings)
        std::fprintf(stderr, "modhost: warning: %s\n", warning.message.c_str());
    std::fflush(stderr);
}

nlohmann::json WarningsJson(const std::vector<Warning> &warnings)
{
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    for (const Warning &warning : warnings)
        list.push_back({{"kind", warning.kind}, {"message", warning.message}});
    return list;
}

} // namespace modhost::tools
