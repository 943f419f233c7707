/*
 * Turns a JSON patch file into a checked Patch, or into an error text that says where the file is
 * wrong. LoadPatch has ReadJson parse the text, then a PatchReader fills the Patch section by
 * section. The first problem is thrown as a Refusal from wherever it is found and caught in
 * LoadPatch, which returns null. Later sections look things up in what earlier ones stored, so the
 * reading order is fixed. Ramps are collected while the changes are read and placed afterwards,
 * when the values they start from are known.
 */
#include "patch.h"
#include "patch_graph.h"
#include "replay.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "check_battery.h"
#include "file_problems.h"
#include "library_search.h"
#include "patch_wav.h"
#include "render_settings.h"

namespace modhost::tools {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr double DEFAULT_AMPLITUDE = 0.5;
// A fixed seed, so a patch without "seed" asks for the same noise on every run.
constexpr uint32_t DEFAULT_NOISE_SEED = 1;
// A patch nests five levels deep; far deeper nesting is no patch, and the
// parser's copies of nested objects would run out of stack on it.
constexpr size_t MAX_JSON_DEPTH = 64;
// libsndfile writes no WAV file with more channels.
constexpr size_t MAX_WAV_CHANNELS = 1024;
// Only the text for the refusal of an unknown kind; the chain of tests in ReadSource decides which
// kinds exist, so a new kind has to be added in both places.
const char *const SOURCE_KINDS = "silence, noise, sine, saw, impulse, sweep, wav";

// A refusal: the JSON pointer of the bad place and what is wrong there.
struct Refusal {
    // Empty for the root of the document; LoadPatch prints that as "/".
    std::string pointer;
    std::string message;
};

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// "/modules/Filter~1EQ": the pointer of a key below `parent`, escaped.
std::string Below(const std::string &parent, const std::string &key)
{
    // Each character is looked at once, so a "~" that comes from escaping is not escaped again:
    // "a~/b" becomes "a~0~1b".
    std::string escaped;
    for (char c : key)
        escaped += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    return parent + "/" + escaped;
}

// Elements count from 0 and need no escaping: the third entry of "/changes" is "/changes/2".
std::string Below(const std::string &parent, size_t index)
{
    return parent + "/" + std::to_string(index);
}

// Joins names for a message. An empty list gives "(none)", so a refusal in a patch without sources
// still reads well.
std::string Names(const std::vector<std::string> &names)
{
    std::string joined;
    for (const std::string &name : names)
        joined += (joined.empty() ? "" : ", ") + name;
    return joined.empty() ? "(none)" : joined;
}

// Throws a Refusal; the reader stops at the first problem.
[[noreturn]] void Refuse(const std::string &pointer, const std::string &message)
{
    throw Refusal{pointer, message};
}

// The type has to be tested before a value is used as an object, a list or a text: LoadPatch
// catches Refusal alone, and a type error thrown by the JSON library would pass it by.
void ExpectObject(const Json &value, const std::string &pointer, const std::string &what)
{
    if (!value.is_object())
        Refuse(pointer, "expected " + what + " (a JSON object)");
}

void ExpectArray(const Json &value, const std::string &pointer, const std::string &what)
{
    if (!value.is_array())
        Refuse(pointer, "expected " + what + " (a JSON array)");
}

// Refuses a key outside `allowed`, so a misspelt "secnds" stops the load instead of quietly
// leaving the default in place. The pointer names the key itself, not the object round it.
void CheckKeys(const Json &object, const std::string &pointer,
               const std::vector<std::string> &allowed)
{
    for (const auto &[key, value] : object.items())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            Refuse(Below(pointer, key), "unknown key " + Quoted(key) + "; the keys here: " +
                                            Names(allowed));
}

// Reads a required text. A missing key is reported at the object, since there is no deeper place
// to point to; a wrong type or an empty text is reported at the key.
std::string TextAt(const Json &object, const std::string &key, const std::string &pointer)
{
    if (!object.contains(key))
        Refuse(pointer, "missing " + Quoted(key));
    const Json &value = object.at(key);
    if (!value.is_string() || value.get<std::string>().empty())
        Refuse(Below(pointer, key), "expected a text that is not empty");
    return value.get<std::string>();
}

// A missing key gives `fallback`. A key that is present must hold a finite number: null or a
// number in quotes is refused, not replaced by the fallback.
double NumberAt(const Json &object, const std::string &key, const std::string &pointer,
                double fallback)
{
    if (!object.contains(key))
        return fallback;
    const Json &value = object.at(key);
    if (!value.is_number() || !std::isfinite(value.get<double>()))
        Refuse(Below(pointer, key), "expected a finite number");
    return value.get<double>();
}

// `what` is the whole message. The bound itself is accepted, so callers that need more than 0 use
// NumberAt and a comparison of their own.
double NumberAtLeast(const Json &object, const std::string &key, const std::string &pointer,
                     double fallback, double least, const std::string &what)
{
    const double number = NumberAt(object, key, pointer, fallback);
    if (number < least)
        Refuse(Below(pointer, key), what);
    return number;
}

// Reads through a double, so 44100.0 counts as whole and 44100.5 does not; the bounds must be
// small enough for a double to hold exactly. `what` is just the start of the message, and the
// range is added to it.
int64_t WholeAt(const Json &object, const std::string &key, const std::string &pointer,
                int64_t fallback, int64_t least, int64_t most, const std::string &what)
{
    if (!object.contains(key))
        return fallback;
    const Json &value = object.at(key);
    // A value that is no number becomes NAN, which fails both comparisons. The range test is
    // written as a negation so that NAN ends in the refusal.
    const double number = value.is_number() ? value.get<double>() : NAN;
    if (!(number >= static_cast<double>(least) && number <= static_cast<double>(most)) ||
        number != std::floor(number))
        Refuse(Below(pointer, key), what + " a whole number from " + std::to_string(least) +
                                        " to " + std::to_string(most));
    return static_cast<int64_t>(number);
}

// A plug value as typed: a text, or a number written as the host displays it.
std::string ValueText(const Json &value, const std::string &pointer)
{
    if (value.is_string())
        return value.get<std::string>();
    // Whole numbers go to text on their own so that they stay plain digits: the stream below would
    // write a 1 with 17 zeros as "1e+17".
    if (value.is_number_integer())
        return std::to_string(value.get<int64_t>());
    if (value.is_number()) {
        std::ostringstream text;
        // 17 significant digits bring a double back unchanged when the text is parsed again: 0.1
        // comes out as "0.10000000000000001", 0.5 as "0.5".
        text.precision(17);
        text << value.get<double>();
        return text.str();
    }
    Refuse(pointer, "expected a value: a number or a text such as a choice name");
}

// ---- reading the file ----

// The parser's own message after its "[json.exception.parse_error.101] parse
// error at line 1, column 2: " prefix.
std::string ParserReason(const std::string &what)
{
    // The first ": " ends the prefix, so colons further on stay part of the reason.
    const size_t colon = what.find(": ");
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

// The parser keeps the last of two equal keys; a patch with two modules of
// one name would lose one silently, so the reader follows the parser's path
// and stops at the second.
class DuplicateKeyCheck {
public:
    // Thrown at the first object or array past MAX_JSON_DEPTH.
    struct TooDeep {};

    // Follows the parser's events with one frame for each open object or array. Keys need nothing
    // here, because ReadJson's callback hands them to Key() first. The result is true in each
    // case, which tells the parser to keep what it parsed.
    bool operator()(int, Json::parse_event_t event, Json &)
    {
        using Event = Json::parse_event_t;
        if (event == Event::object_start || event == Event::array_start) {
            // The root takes the first frame, so it is the 65th level that throws.
            if (m_frames.size() >= MAX_JSON_DEPTH)
                throw TooDeep{};
            // Counted before the push, while the last frame is still the parent: the new container
            // is an element of that one, not of itself.
            CountElement();
            m_frames.push_back({event == Event::object_start, {}, "", -1});
        } else if (event == Event::object_end || event == Event::array_end) {
            m_frames.pop_back();
        } else if (event == Event::key) {
            return true; // the key's text arrives with the value event below
        } else if (event == Event::value) {
            // The parser reports a container by its start event and a plain value by this one, so
            // an array element moves the index once.
            CountElement();
        }
        return true;
    }
    // Called by the key callback with the key's text.
    void Key(const std::string &key)
    {
        Frame &frame = m_frames.back();
        // Stored before the duplicate test, because Pointer() reads it to name the place. Later
        // duplicates leave m_duplicate as it is, so the first one gets reported.
        frame.key = key;
        if (!frame.keys.insert(key).second && m_duplicate.empty())
            m_duplicate = Pointer();
    }
    const std::string &Duplicate() const { return m_duplicate; }

private:
    // One open container. `keys` and `key` serve objects: the keys seen so far and the current
    // one. `index` serves arrays and starts at -1, so that the first element moves it to 0.
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string key;
        int64_t index;
    };
    // Does nothing inside an object, where the key marks the place, nor at the root, which has no
    // parent.
    void CountElement()
    {
        if (!m_frames.empty() && !m_frames.back().object)
            ++m_frames.back().index;
    }
    // Joins the current key or index of each open frame: a second "eq" under "modules" gives
    // "/modules/eq".
    std::string Pointer() const
    {
        std::string pointer;
        for (const Frame &frame : m_frames)
            pointer = frame.object ? Below(pointer, frame.key)
                                   : Below(pointer, static_cast<size_t>(frame.index));
        return pointer;
    }

    std::vector<Frame> m_frames;
    std::string m_duplicate;
};

// Gives the parsed document, or nullopt with *error set. A duplicate key is looked at once the
// parse has succeeded, so a syntax error is reported in preference to it, even one further down.
std::optional<Json> ReadJson(const std::string &path, std::string *error)
{
    if (const std::string problem = ReadProblem(path); !problem.empty()) {
        *error = FileRefusal(PATCH_FILE, path, problem);
        return std::nullopt;
    }
    // Read whole and in binary mode, so that the parser's byte position counts bytes of the file,
    // and kept as text because NotJson needs it together with that position.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    const std::string text = contents.str();
    DuplicateKeyCheck duplicates;
    auto callback = [&duplicates](int depth, Json::parse_event_t event, Json &parsed) {
        if (event == Json::parse_event_t::key)
            duplicates.Key(parsed.get<std::string>());
        return duplicates(depth, event, parsed);
    };
    try {
        Json root = Json::parse(text, callback);
        if (!duplicates.Duplicate().empty()) {
            *error = path + ": " + duplicates.Duplicate() + ": the key is given twice";
            return std::nullopt;
        }
        return root;
    } catch (const Json::parse_error &e) {
        *error = NotJson(path, text, e.byte, ParserReason(e.what()));
        return std::nullopt;
    } catch (const DuplicateKeyCheck::TooDeep &) {
        *error = path + ": the JSON nests more than " + std::to_string(MAX_JSON_DEPTH) +
                 " levels deep; a patch needs a few";
        return std::nullopt;
    }
}

// ---- the reader ----

class PatchReader {
public:
    // Stores where to look and what to fill; nothing is read yet. The folder is the patch file's
    // own, empty for a bare file name. The Patch must outlive the reader, which holds a reference
    // to it.
    PatchReader(const std::string &path, Patch &patch)
        : m_folder(fs::path(path).parent_path().string()), m_patch(patch)
    {
    }

    // The modules, sources and what connects and changes them.
    void ReadSignals(const Json &root)
    {
        ExpectObject(root, "", "a patch");
        CheckKeys(root, "",
                  {"rate", "block", "seconds", "modules", "sources", "connections", "changes",
                   "outputs", "replay"});
        // ReadNumbers sets the rate and frame count that Frame() needs. Modules and sources must
        // exist before a connection or change refers to them, and ReadConnections must fill m_fed
        // before ReadChanges asks it whether an input is connected.
        ReadNumbers(root);
        ReadModules(root);
        ReadSources(root);
        ReadSettings(root);
        ReadConnections(root);
        ReadChanges(root);
    }

    // The files to write, and a check's saved failure to replay.
    void ReadFiles(const Json &root)
    {
        ReadOutputs(root);
        ReadReplay(root);
    }

private:
    void ReadNumbers(const Json &root)
    {
        m_patch.sample_rate = static_cast<int32_t>(
            WholeAt(root, "rate", "", 44100, 1, MAX_SAMPLE_RATE, "the sample rate must be"));
        m_patch.block_size = static_cast<int32_t>(WholeAt(
            root, "block", "", 1024, 1, MAX_BLOCK_SIZE, "the block size must be"));
        m_patch.seconds = NumberAtLeast(root, "seconds", "", 1.0, 0.0,
                                        "the length must be 0 seconds or more");
        // The bound is checked on the double, before the cast, so a huge length is refused without
        // overflowing. It counts one channel of floats: 1 second at 44100 Hz takes 44100 * 4 =
        // 176400 bytes. ReadOutput asks again with the real channel count.
        const double frames = std::round(m_patch.seconds * m_patch.sample_rate);
        if (frames * sizeof(float) > static_cast<double>(MAX_WAV_DATA_BYTES))
            Refuse("/seconds", "a run that long does not fit in a WAV file (4 GiB)");
        m_patch.frames = static_cast<int64_t>(frames);
    }

    // ---- modules ----

    void ReadModules(const Json &root)
    {
        if (!root.contains("modules"))
            return;
        const Json &modules = root.at("modules");
        ExpectObject(modules, "/modules", "modules by name");
        for (const auto &[name, description] : modules.items())
            ReadModule(name, description, Below("/modules", name));
    }

    // Name and keys are checked before the library is touched, so a slip in the patch text is
    // reported before its code is loaded. m_probed goes by the path that was found, not by the
    // name as typed.
    void ReadModule(const std::string &name, const Json &description, const std::string &pointer)
    {
        CheckName(name, pointer, "a module");
        ExpectObject(description, pointer, "a module with its \"library\"");
        CheckKeys(description, pointer, {"library", "set"});
        const std::string library = TextAt(description, "library", pointer);
        const std::string found = FindLibrary(library, Below(pointer, "library"));
        std::string why;
        // Each library is looked at in a child once, however many modules use it.
        auto loaded = m_probed.insert(found).second ? LoadProbedModule(found, &why)
                                                    : LoadModule(found, &why);
        if (!loaded)
            Refuse(Below(pointer, "library"), why);
        // Held through a pointer, so the module stays at one address while the vector grows. Its
        // plug values come later, from ReadSettings.
        auto module = std::make_unique<PatchModule>(
            PatchModule{name, found, pointer, std::move(*loaded), {}});
        m_patch.modules.push_back(std::move(module));
    }

    void CheckName(const std::string &name, const std::string &pointer, const std::string &what)
    {
        if (name.empty() || name.find('.') != std::string::npos)
            Refuse(pointer, Quoted(name) + " cannot name " + what +
                                ": a name is not empty and holds no '.' (it separates the plug)");
        // Modules and sources share one set of names. ReadJson has already refused equal names
        // within a section, so a failed insert means a source that repeats a module's name.
        if (!m_names.insert(name).second)
            Refuse(pointer, Quoted(name) + " names both a module and a source");
    }

    std::string FindLibrary(const std::string &library, const std::string &pointer) const
    {
        std::string refusal;
        const auto found = FindPatchLibrary(library, m_folder, &refusal);
        if (!found)
            Refuse(pointer, refusal);
        return *found;
    }

    // ---- sources ----

    void ReadSources(const Json &root)
    {
        if (!root.contains("sources"))
            return;
        const Json &sources = root.at("sources");
        ExpectObject(sources, "/sources", "sources by name");
        for (const auto &[name, description] : sources.items())
            ReadSource(name, description, Below("/sources", name));
    }

    // Fills one source. Name, kind and span are common to the kinds and come first; the chain of
    // tests then checks the keys that belong to the kind and makes its signal.
    void ReadSource(const std::string &name, const Json &description, const std::string &pointer)
    {
        CheckName(name, pointer, "a source");
        ExpectObject(description, pointer, "a source with its \"kind\"");
        PatchSource source;
        source.name = name;
        source.kind = TextAt(description, "kind", pointer);
        const std::string kind_pointer = Below(pointer, "kind");
        ReadSourceSpan(description, pointer, &source);
        // Needs ReadSourceSpan to have run, as SourceFrames works from the start and stop frames
        // it stored.
        const StreamShape shape{m_patch.sample_rate, SourceFrames(source)};
        const double amplitude = NumberAt(description, "amplitude", pointer, DEFAULT_AMPLITUDE);
        const int32_t rate = m_patch.sample_rate;
        // A lambda, so that "hz" is read just for the kinds that have it; with noise, for example,
        // the key is refused as unknown.
        auto hz = [&] {
            return NumberAtLeast(description, "hz", pointer, 440.0, 0.0,
                                 "a frequency in cycles per second, 0 or more");
        };
        const std::vector<std::string> span = {"kind", "start", "stop"};
        auto keys = [&](std::vector<std::string> more) {
            more.insert(more.end(), span.begin(), span.end());
            CheckKeys(description, pointer, more);
        };
        if (source.kind == "silence") {
            keys({});
            // Silence is a sine at 0 Hz with amplitude 0, so it needs no signal maker of its own.
            source.signal = MakeSineSource(0.0, 0.0, rate);
        } else if (source.kind == "noise") {
            keys({"amplitude", "seed"});
            // The range is that of uint32_t, so the cast below keeps the value.
            const auto seed = WholeAt(description, "seed", pointer, DEFAULT_NOISE_SEED, 0,
                                      0xFFFFFFFFLL, "the seed must be");
            source.signal = MakeNoiseSource(static_cast<uint32_t>(seed), amplitude);
        } else if (source.kind == "sine") {
            keys({"amplitude", "hz"});
            source.signal = MakeSineSource(hz(), amplitude, rate);
        } else if (source.kind == "saw") {
            keys({"amplitude", "hz"});
            source.signal = MakeSawSource(hz(), amplitude, rate);
        } else if (source.kind == "impulse") {
            keys({"amplitude"});
            // Reads the key again because an impulse has a fallback of its own: 1.0, not
            // DEFAULT_AMPLITUDE.
            source.signal = MakeImpulseSource(NumberAt(description, "amplitude", pointer, 1.0));
        } else if (source.kind == "sweep") {
            keys({"amplitude", "from", "to"});
            const std::string what = "a frequency in cycles per second, above 0";
            const double from = NumberAt(description, "from", pointer, 20.0);
            const double to = NumberAt(description, "to", pointer, 20000.0);
            // Both ends must lie above 0, because a logarithmic sweep moves by ratios and can
            // neither leave 0 nor reach it. `from` may be the higher one; that is not refused
            // here.
            if (!(from > 0.0))
                Refuse(Below(pointer, "from"), what);
            if (!(to > 0.0))
                Refuse(Below(pointer, "to"), what);
            source.signal = MakeLogSweepSource(from, to, amplitude, shape);
        } else if (source.kind == "wav") {
            keys({"file"});
            const std::string file = TextAt(description, "file", pointer);
            std::string why;
            source.signal = ReadPatchWav(file, m_folder, shape, &why);
            if (!source.signal)
                Refuse(Below(pointer, "file"), why);
        } else {
            Refuse(kind_pointer, "unknown source kind " + Quoted(source.kind) + "; the kinds: " +
                                     SOURCE_KINDS);
        }
        m_patch.sources.push_back(std::move(source));
    }

    // Without "stop", stop_frame is left alone, and SourceFrames takes a negative one as running
    // to the end. Start and stop are compared in seconds, so two times less than a sample apart
    // can still round to one frame; the source then covers 0 frames.
    void ReadSourceSpan(const Json &description, const std::string &pointer, PatchSource *source)
    {
        const std::string what = "a time in seconds, 0 or more";
        const double start = NumberAtLeast(description, "start", pointer, 0.0, 0.0, what);
        source->start_frame = Frame(start);
        if (description.contains("stop")) {
            const double stop = NumberAtLeast(description, "stop", pointer, 0.0, 0.0, what);
            if (!(stop > start))
                Refuse(Below(pointer, "stop"), "the source must stop after it starts");
            source->stop_frame = Frame(stop);
        }
    }

    // How many frames of the run the source covers. With 44100 frames, a start at 22050 and no
    // stop leave 22050. A start past the end is stored as 44101, and the difference of -1 becomes
    // 0.
    int64_t SourceFrames(const PatchSource &source) const
    {
        const int64_t end = source.stop_frame >= 0 ? std::min(source.stop_frame, m_patch.frames)
                                                    : m_patch.frames;
        return std::max<int64_t>(end - source.start_frame, 0);
    }

    // Times after the end all fall on the frame after the last one.
    int64_t Frame(double seconds) const
    {
        // Compared as a double, so a huge time cannot overflow the cast. In a run of 44100 frames
        // at 44100 Hz, 0.5 s gives 22050, 1 s gives 44100 and 3 s gives 44101.
        const double frame = std::round(seconds * m_patch.sample_rate);
        if (frame > static_cast<double>(m_patch.frames))
            return m_patch.frames + 1;
        return static_cast<int64_t>(frame);
    }

    // ---- plug values ----

    void ReadSettings(const Json &root)
    {
        if (!root.contains("modules"))
            return;
        const Json &modules = root.at("modules");
        // Walks the same object in the same order as ReadModules, which added one entry for each
        // key, so the nth name belongs to the nth entry of m_patch.modules. Reordering that vector
        // before this point would give values to the wrong modules.
        size_t index = 0;
        for (const auto &[name, description] : modules.items()) {
            PatchModule &module = *m_patch.modules[index++];
            if (!description.contains("set"))
                continue;
            const std::string pointer = Below(module.pointer, "set");
            const Json &set = description.at("set");
            ExpectObject(set, pointer, "plug values by plug name");
            for (const auto &[plug_name, value] : set.items()) {
                const std::string place = Below(pointer, plug_name);
                const PlugInfo &plug = FindModulePlug(module, plug_name, place);
                std::string why;
                auto parsed = ParsePlugValue(plug, ValueText(value, place), &why);
                if (!parsed)
                    Refuse(place, module.name + ": " + why);
                // A "set" value counts as a feed, so a connection into the same input is refused
                // later on.
                Feed(module, plug, place);
                module.values.emplace_back(plug.index, *parsed);
            }
        }
    }

    const PlugInfo &FindModulePlug(const PatchModule &module, const std::string &name,
                                   const std::string &pointer) const
    {
        std::string ambiguity;
        const PlugInfo *plug = FindPlug(module.module.Plugs(), name, &ambiguity);
        // Tested before the null pointer, so that a name that fits several plugs is not reported
        // as one that fits none.
        if (!ambiguity.empty())
            Refuse(pointer, "module " + Quoted(module.name) + ": " + ambiguity);
        if (plug == nullptr)
            Refuse(pointer, "module " + Quoted(module.name) + " has no plug " + Quoted(name) +
                                "; its plugs: " + PlugNames(module.module.Plugs()));
        return *plug;
    }

    // Remembers where an input gets its value, refusing a second feed.
    void Feed(const PatchModule &module, const PlugInfo &plug, const std::string &pointer)
    {
        // Built from the plug's own name, not from the text in the patch, and in the same form as
        // InputKey, because ReadChange looks feeds up by that key.
        const std::string key = module.name + "." + plug.name;
        auto [place, fresh] = m_fed.emplace(key, pointer);
        if (!fresh)
            Refuse(pointer, "input " + Quoted(key) + " is fed twice: also at " + place->second);
    }

    // ---- references ----

    // "module.plug" or "source".
    SignalRef ReadSignal(const std::string &text, const std::string &pointer) const
    {
        SignalRef ref;
        ref.text = text;
        // CheckName keeps dots out of module and source names, so a text without a dot can only
        // mean a source.
        const size_t dot = text.find('.');
        if (dot == std::string::npos) {
            for (size_t i = 0; i < m_patch.sources.size(); ++i)
                if (m_patch.sources[i].name == text) {
                    ref.from_source = true;
                    ref.node = i;
                    return ref;
                }
            Refuse(pointer, Quoted(text) + " is no source; name a source (" + SourceNames() +
                                ") or a module's plug as MODULE.PLUG");
        }
        const PlugInfo &plug = ModulePlug(text, pointer, &ref.node);
        if (plug.direction != se2::DIR_OUT)
            Refuse(pointer, Quoted(text) + " is an input, not an output; signals come from a "
                                           "module's output or a source");
        if (plug.datatype != se2::DT_FSAMPLE)
            Refuse(pointer, Quoted(text) + " is no sample output");
        ref.pin = plug.index;
        return ref;
    }

    const PlugInfo &ModulePlug(const std::string &text, const std::string &pointer,
                               size_t *module_index) const
    {
        const size_t dot = text.find('.');
        if (dot == std::string::npos)
            Refuse(pointer, Quoted(text) + " names no plug; write MODULE.PLUG");
        // Split at the first dot: a module name holds none, so further dots belong to the plug.
        // "eq.a.b" is plug "a.b" of module "eq".
        const std::string name = text.substr(0, dot);
        for (size_t i = 0; i < m_patch.modules.size(); ++i)
            if (m_patch.modules[i]->name == name) {
                *module_index = i;
                return FindModulePlug(*m_patch.modules[i], text.substr(dot + 1), pointer);
            }
        Refuse(pointer, "unknown module " + Quoted(name) + "; the modules: " + ModuleNames());
    }

    // An input that takes a signal or a changing value.
    PlugRef ReadInput(const std::string &text, const std::string &pointer, bool signal) const
    {
        // `signal` is true for a connection, which must end in a sample input, and false for a
        // change, which may set inputs of other types too.
        PlugRef ref;
        const PlugInfo &plug = ModulePlug(text, pointer, &ref.module);
        if (plug.direction == se2::DIR_OUT)
            Refuse(pointer, Quoted(text) + " is an output; connections and changes go into inputs");
        if (signal && plug.datatype != se2::DT_FSAMPLE)
            Refuse(pointer, Quoted(text) + " takes a " + DatatypeName(plug.datatype) +
                                " value, not a signal; give it under \"set\" or \"changes\"");
        ref.pin = plug.index;
        return ref;
    }

    std::string SourceNames() const
    {
        std::vector<std::string> names;
        for (const PatchSource &source : m_patch.sources)
            names.push_back(source.name);
        return Names(names);
    }

    std::string ModuleNames() const
    {
        std::vector<std::string> names;
        for (const auto &module : m_patch.modules)
            names.push_back(module->name);
        return Names(names);
    }

    // Gives the key under which Feed stores an input; if the two were built differently, the
    // lookup in ReadChange would miss without a word. The pin serves as a position in the module's
    // plug list, so a plug's index must equal its place there.
    std::string InputKey(const PlugRef &ref) const
    {
        const PatchModule &module = *m_patch.modules[ref.module];
        return module.name + "." + module.module.Plugs()[static_cast<size_t>(ref.pin)].name;
    }

    // ---- connections ----

    void ReadConnections(const Json &root)
    {
        if (!root.contains("connections"))
            return;
        const Json &connections = root.at("connections");
        ExpectArray(connections, "/connections", "a list of connections");
        for (size_t i = 0; i < connections.size(); ++i)
            ReadConnection(connections[i], Below("/connections", i));
    }

    // Reads one connection, which may fan out to several inputs. Each target goes through Feed, so
    // an input takes at most one connection, and none if it has a "set" value.
    void ReadConnection(const Json &description, const std::string &pointer)
    {
        ExpectObject(description, pointer, "a connection {\"from\": ..., \"to\": [...]}");
        CheckKeys(description, pointer, {"from", "to"});
        Connection connection;
        connection.from = ReadSignal(TextAt(description, "from", pointer), Below(pointer, "from"));
        if (!description.contains("to"))
            Refuse(pointer, "missing \"to\"");
        const Json &to = description.at("to");
        const std::string to_pointer = Below(pointer, "to");
        // A single text is wrapped in a list so that one loop serves both forms. Refusals still
        // fit what was written: "/connections/0/to" for a text, "/connections/0/to/0" for the
        // first entry of a list.
        const Json targets = to.is_string() ? Json::array({to}) : to;
        ExpectArray(targets, to_pointer, "an input MODULE.PLUG or a list of them");
        if (targets.empty())
            Refuse(to_pointer, "the connection goes nowhere: name at least one input");
        for (size_t i = 0; i < targets.size(); ++i) {
            const std::string place = to.is_string() ? to_pointer : Below(to_pointer, i);
            if (!targets[i].is_string())
                Refuse(place, "expected an input MODULE.PLUG");
            const PlugRef input = ReadInput(targets[i].get<std::string>(), place, true);
            const PatchModule &module = *m_patch.modules[input.module];
            Feed(module, module.module.Plugs()[static_cast<size_t>(input.pin)], place);
            connection.to.push_back(input);
        }
        connection.pointer = pointer;
        m_patch.connections.push_back(std::move(connection));
    }

    // ---- changes ----

    void ReadChanges(const Json &root)
    {
        if (!root.contains("changes"))
            return;
        const Json &changes = root.at("changes");
        ExpectArray(changes, "/changes", "a list of changes");
        for (size_t i = 0; i < changes.size(); ++i)
            ReadChange(changes[i], Below("/changes", i));
        // Stable, so changes on one frame keep the order of the patch and the later one wins in
        // ValueBefore. Ramps are placed after the loop because a jump listed further down may
        // still set a ramp's start value or clash with it.
        std::stable_sort(m_patch.changes.begin(), m_patch.changes.end(),
                         [](const ValueChange &a, const ValueChange &b) { return a.frame < b.frame; });
        PlaceRamps();
    }

    // Reads one change and sends it one of two ways: a ramp waits in m_pending_ramps, while a jump
    // enters m_patch.changes at once and m_jumps as well, where its pointer is kept for later
    // refusals.
    void ReadChange(const Json &description, const std::string &pointer)
    {
        ExpectObject(description, pointer,
                     "a change {\"at\": SECONDS, \"plug\": MODULE.PLUG, \"value\": ...}");
        CheckKeys(description, pointer, {"at", "plug", "value", "over", "curve"});
        if (!description.contains("at"))
            Refuse(pointer, "missing \"at\"");
        const double at = NumberAtLeast(description, "at", pointer, 0.0, 0.0,
                                        "a time in seconds, 0 or more");
        const std::string plug_pointer = Below(pointer, "plug");
        const std::string text = TextAt(description, "plug", pointer);
        // Compared in seconds, before rounding. A change exactly at the end passes and gets frame
        // m_patch.frames, one past the last.
        if (at > m_patch.seconds)
            Refuse(Below(pointer, "at"), "the change falls after the end of the run (" +
                                             ValueText(Json(m_patch.seconds), "") + " s)");
        ValueChange change;
        change.frame = Frame(at);
        change.plug = ReadInput(text, plug_pointer, false);
        const PatchModule &module = *m_patch.modules[change.plug.module];
        const PlugInfo &plug = module.module.Plugs()[static_cast<size_t>(change.plug.pin)];
        // m_fed also holds the "set" values, whose pointers begin with "/modules". Those inputs
        // may change during the run; an input fed by a connection may not.
        if (auto fed = m_fed.find(InputKey(change.plug));
            fed != m_fed.end() && fed->second.rfind("/connections", 0) == 0)
            Refuse(plug_pointer, Quoted(text) + " is fed by the connection at " + fed->second +
                                     "; only a fixed value changes");
        if (!description.contains("value"))
            Refuse(pointer, "missing \"value\"");
        const std::string value_pointer = Below(pointer, "value");
        std::string why;
        auto value = ParsePlugValue(plug, ValueText(description.at("value"), value_pointer), &why);
        if (!value)
            Refuse(value_pointer, module.name + ": " + why);
        change.value = *value;
        // A "curve" without "over" goes the same way, so that ReadRamp can say what is missing.
        if (description.contains("over") || description.contains("curve")) {
            ReadRamp(description, pointer, change, at, plug);
            return;
        }
        m_jumps.push_back({change, pointer});
        m_patch.changes.push_back(change);
    }

    // ---- ramps: a change with "over" glides there from the value it has ----

    struct PendingRamp {
        ValueChange target; // at the ramp's start frame
        // A double, because a ramp may end far beyond the run, where the frame number need not fit
        // an int64_t. PlaceRamp casts it only after comparing it with the run's length.
        double end_frame;
        bool exponential;
        std::string pointer;
    };
    struct PlacedChange {
        ValueChange change;
        std::string pointer;
    };

    // Checks length, plug type and curve, then queues the ramp, as its start value is not known
    // yet. Without "curve" the ramp is linear.
    void ReadRamp(const Json &description, const std::string &pointer, const ValueChange &change,
                  double at, const PlugInfo &plug)
    {
        if (!description.contains("over"))
            Refuse(Below(pointer, "curve"), "a \"curve\" shapes a ramp: give its length in "
                                            "seconds as \"over\"");
        const double over = NumberAt(description, "over", pointer, 0.0);
        if (!(over > 0.0))
            Refuse(Below(pointer, "over"), "a ramp lasts more than 0 seconds");
        if (plug.datatype != se2::DT_FSAMPLE)
            Refuse(Below(pointer, "over"), Quoted(description.at("plug").get<std::string>()) +
                                               " is a " + DatatypeName(plug.datatype) +
                                               " plug: it jumps from value to value and cannot ramp");
        bool exponential = false;
        if (description.contains("curve")) {
            const Json &curve = description.at("curve");
            const std::string text = curve.is_string() ? curve.get<std::string>() : "";
            if (text != "linear" && text != "exponential")
                Refuse(Below(pointer, "curve"), "expected \"linear\" or \"exponential\"");
            exponential = text == "exponential";
        }
        // Frame() is not used here: it would pull an end past the run back to one frame after it
        // and so make the ramp steeper.
        const double end = std::round((at + over) * m_patch.sample_rate);
        // At 44100 Hz, a ramp from 0 s over 0.00001 s ends at 0.441, which rounds to 0 and is
        // refused. The least length of one frame also keeps the divisor in ValueRamp::At above 0.
        if (!(end >= static_cast<double>(change.frame) + 1.0))
            Refuse(Below(pointer, "over"), "the ramp is shorter than one sample; give no "
                                           "\"over\" for a jump");
        m_pending_ramps.push_back({change, end, exponential, pointer});
    }

    // In time order: each ramp starts from the value its plug has then (from
    // "set", its default, or the changes before it) and may not overlap a
    // change or ramp of the same plug.
    void PlaceRamps()
    {
        // Ordered by start, since a ramp is checked against those already in m_patch.ramps and may
        // begin at the value an earlier one reached.
        std::stable_sort(m_pending_ramps.begin(), m_pending_ramps.end(),
                         [](const PendingRamp &a, const PendingRamp &b) {
                             return a.target.frame < b.target.frame;
                         });
        for (const PendingRamp &pending : m_pending_ramps)
            PlaceRamp(pending);
        // PlaceRamp appends end values at the back, so the list has to be put in frame order
        // again.
        std::stable_sort(m_patch.changes.begin(), m_patch.changes.end(),
                         [](const ValueChange &a, const ValueChange &b) { return a.frame < b.frame; });
    }

    // Checks one ramp against the jumps and earlier ramps of its plug, then settles its two ends.
    // For a ramp over frames 100 to 200, a jump at 100 sets the start value, one at 150 is
    // refused, and one at 200 replaces the target from there on.
    void PlaceRamp(const PendingRamp &pending)
    {
        const PlugRef &plug = pending.target.plug;
        const std::string name = InputKey(plug);
        bool jump_at_end = false;
        for (const PlacedChange &jump : m_jumps) {
            if (!SamePlug(jump.change.plug, plug))
                continue;
            // A change at the ramp's start gives the value it starts from.
            if (jump.change.frame > pending.target.frame &&
                static_cast<double>(jump.change.frame) < pending.end_frame)
                Refuse(Below(jump.pointer, "at"), "the change of " + Quoted(name) +
                                                      " falls inside the ramp at " +
                                                      pending.pointer);
            jump_at_end = jump_at_end || static_cast<double>(jump.change.frame) == pending.end_frame;
        }
        // A ramp may start on the very frame where the one before it ends. The value for that
        // frame is in m_patch.changes by then, so ValueBefore picks it up.
        for (const ValueRamp &earlier : m_patch.ramps)
            if (SamePlug(earlier.plug, plug) && earlier.end_frame > pending.target.frame)
                Refuse(Below(pending.pointer, "at"), "the ramp of " + Quoted(name) +
                                                         " starts before the one before it ends");
        ValueRamp ramp;
        ramp.plug = plug;
        ramp.start_frame = pending.target.frame;
        ramp.end_frame = pending.end_frame;
        ramp.from = ValueBefore(plug, pending.target.frame);
        ramp.to = pending.target.value.sample;
        ramp.exponential = pending.exponential;
        // The curve is built on the ratio of its ends, which has no value when the start is 0 and
        // is negative when the signs differ. Two negative ends are refused as well.
        if (ramp.exponential && !(ramp.from > 0.0f && ramp.to > 0.0f))
            Refuse(Below(pending.pointer, "curve"),
                   "an exponential ramp needs both ends above 0; " + Quoted(name) + " goes from " +
                       Shown(ramp.from) + " to " + Shown(ramp.to));
        // Stored even if it ends after the run; just its end value is then left out of the
        // changes.
        m_patch.ramps.push_back(ramp);
        // The target holds from the ramp's end on, unless a change there takes over.
        if (!jump_at_end && pending.end_frame <= static_cast<double>(m_patch.frames))
            m_patch.changes.push_back(
                {static_cast<int64_t>(pending.end_frame), plug, pending.target.value});
    }

    // The displayed number of a sample: "0.001", "5".
    static std::string Shown(float sample)
    {
        char text[32];
        // A displayed number is ten times the sample, so 0.5 is shown as "5". %g writes six
        // significant digits at most, which fits the buffer with room to spare.
        std::snprintf(text, sizeof text, "%g", static_cast<double>(sample) * 10.0);
        return text;
    }

    static bool SamePlug(const PlugRef &a, const PlugRef &b)
    {
        return a.module == b.module && a.pin == b.pin;
    }

    // The sample a fixed input holds as a ramp starts at `frame`: the last
    // change or ramp end up to it, else its "set" value, else its default.
    float ValueBefore(const PlugRef &plug, int64_t frame) const
    {
        std::optional<float> value;
        // Below the first frame number, so the first match is taken. Because of the >=, the later
        // of two changes on one frame wins, and the list need not be sorted, which matters while
        // PlaceRamps is still appending to it.
        int64_t latest = -1;
        for (const ValueChange &change : m_patch.changes)
            if (SamePlug(change.plug, plug) && change.frame <= frame && change.frame >= latest) {
                latest = change.frame;
                value = change.value.sample;
            }
        if (value)
            return *value;
        const PatchModule &module = *m_patch.modules[plug.module];
        // Feed refuses a second value for an input, so there is at most one match here.
        for (const auto &[index, set] : module.values)
            if (index == plug.pin)
                return set.sample;
        const PlugInfo &info = module.module.Plugs()[static_cast<size_t>(plug.pin)];
        // The default is given as a displayed number and must be converted to a sample; a plug
        // without one, or with one that does not convert, counts as 0.
        return info.default_value ? DisplayedToSample(*info.default_value).value_or(0.0f) : 0.0f;
    }

    // ---- outputs ----

    void ReadOutputs(const Json &root)
    {
        // The one section that has to be present, even beside a "replay".
        if (!root.contains("outputs"))
            Refuse("", "missing \"outputs\": name at least one WAV file to write");
        const Json &outputs = root.at("outputs");
        ExpectArray(outputs, "/outputs", "a list of outputs");
        if (outputs.empty())
            Refuse("/outputs", "name at least one WAV file to write");
        std::map<fs::path, std::string> files; // normal path -> the pointer of its output
        for (size_t i = 0; i < outputs.size(); ++i) {
            const std::string pointer = Below("/outputs", i);
            ReadOutput(outputs[i], pointer);
            // Normalised, so that two spellings such as "a/b.wav" and "a//b.wav" count as one
            // file. back() is the output that ReadOutput has just added.
            const fs::path file = fs::path(m_patch.outputs.back().file).lexically_normal();
            if (!files.emplace(file, pointer).second)
                Refuse(Below(pointer, "file"), "another output writes the same file");
        }
        RefuseFilesInsideFiles(files);
    }

    // "a.wav" and "a.wav/b.wav" cannot both be made: one would need a
    // folder where the other puts its file.
    static void RefuseFilesInsideFiles(const std::map<fs::path, std::string> &files)
    {
        // Climbs from each file through its folders: "a/b/c.wav" looks up "a/b", then "a". The
        // climb ends at the empty path because StaysInside admits relative names only; the parent
        // of a root is the root again, and the loop would not end. It needs the full map, so that
        // the order of the outputs does not matter.
        for (const auto &[file, pointer] : files)
            for (fs::path folder = file.parent_path(); !folder.empty();
                 folder = folder.parent_path()) {
                const auto taken = files.find(folder);
                if (taken != files.end())
                    Refuse(Below(pointer, "file"), "the file " + Quoted(file.string()) +
                                                       " lies inside " + Quoted(folder.string()) +
                                                       ", which the output at " + taken->second +
                                                       " writes as a file");
            }
    }

    void ReadOutput(const Json &description, const std::string &pointer)
    {
        ExpectObject(description, pointer, "an output {\"file\": NAME.wav, \"channels\": [...]}");
        CheckKeys(description, pointer, {"file", "channels"});
        PatchOutput output;
        output.file = TextAt(description, "file", pointer);
        const std::string file_pointer = Below(pointer, "file");
        if (!StaysInside(output.file))
            Refuse(file_pointer, "the file name " + Quoted(output.file) +
                                     " must be relative and stay inside the output folder "
                                     "(no absolute path, no \"..\")");
        // An exact comparison, so ".WAV" is refused. So is a file named just ".wav", which has no
        // extension by the rules of std::filesystem.
        if (fs::path(output.file).extension() != ".wav")
            Refuse(file_pointer, "the file name " + Quoted(output.file) + " must end in .wav");
        if (!description.contains("channels"))
            Refuse(pointer, "missing \"channels\"");
        const Json &channels = description.at("channels");
        const std::string channels_pointer = Below(pointer, "channels");
        ExpectArray(channels, channels_pointer, "a list of signals: MODULE.PLUG or a source");
        if (channels.empty())
            Refuse(channels_pointer, "name at least one channel");
        if (channels.size() > MAX_WAV_CHANNELS)
            Refuse(channels_pointer, std::to_string(channels.size()) +
                                         " channels: a WAV file holds at most " +
                                         std::to_string(MAX_WAV_CHANNELS));
        for (size_t i = 0; i < channels.size(); ++i) {
            const std::string place = Below(channels_pointer, i);
            if (!channels[i].is_string())
                Refuse(place, "expected a signal: MODULE.PLUG or a source");
            output.channels.push_back(ReadSignal(channels[i].get<std::string>(), place));
        }
        // The length is checked once more, now with this output's channel count. The message is
        // cut after its first ": ", since LoadPatch puts the path and pointer in front.
        RenderSettings settings{m_patch.sample_rate, m_patch.block_size, m_patch.seconds};
        std::string why;
        if (!FrameCount(settings, static_cast<int32_t>(output.channels.size()), "", &why))
            Refuse("/seconds", why.substr(why.find(": ") + 2));
        m_patch.outputs.push_back(std::move(output));
    }

    // "replay": a check's saved failure (replay.h reads it).
    void ReadReplay(const Json &root)
    {
        if (!root.contains("replay"))
            return;
        std::string pointer, message;
        // Runs last, with the signals and outputs already in m_patch. Failure comes back as a
        // pointer and a message, which are turned into a Refusal here so that they take the usual
        // way out.
        if (!ReadReplayPlan(root.at("replay"), m_patch, m_folder, &m_patch.replay, &pointer,
                            &message))
            Refuse(pointer, message);
    }

    std::string m_folder;
    Patch &m_patch;
    std::set<std::string> m_names;
    std::set<std::string> m_probed; // libraries already loaded in a child
    std::map<std::string, std::string> m_fed; // "module.plug" -> pointer of its feed
    // Kept besides m_patch.changes because that list holds no pointers and also receives the
    // ramps' end values, which must not be taken for jumps.
    std::vector<PlacedChange> m_jumps;         // the changes without "over"
    std::vector<PendingRamp> m_pending_ramps;  // those with it, placed once all are read
};

} // namespace

// Meant for frames from start_frame to end_frame: nothing is clamped, so outside them the curve
// carries on past its ends.
float ValueRamp::At(int64_t frame) const
{
    const double position =
        static_cast<double>(frame - start_frame) / (end_frame - static_cast<double>(start_frame));
    const double a = from;
    const double b = to;
    // Halfway from 0.1 to 0.4, the linear ramp gives 0.1 + 0.3 * 0.5 = 0.25 and the exponential
    // one 0.1 * 4^0.5 = 0.2. The exponential form relies on PlaceRamp having refused ends that are
    // not above 0.
    return static_cast<float>(exponential ? a * std::pow(b / a, position) : a + (b - a) * position);
}

// Judges a relative name by its text alone, without looking at the disk. ReadOutput calls it
// before a name is accepted, and RefuseFilesInsideFiles depends on the answer.
bool StaysInside(const std::string &name)
{
    const fs::path path(name);
    if (name.empty() || path.has_root_name() || path.has_root_directory())
        return false;
    for (const fs::path &part : path) {
        // Whole parts are compared, so "a..b.wav" passes and "a/../b.wav" does not. A trailing
        // slash gives an empty last part and is refused too.
        const std::string text = part.string();
        if (text.empty() || text == "." || text == "..")
            return false;
    }
    // A backslash separates folders on Windows and is a plain character elsewhere, so a name with
    // one would mean different files on different systems.
    return name.find('\\') == std::string::npos;
}

// Returns a patch once all sections have been read, otherwise null with *error set. A half-filled
// Patch is freed on the way out and does not reach the caller; on success *error is left
// untouched.
std::unique_ptr<Patch> LoadPatch(const std::string &path, std::string *error)
{
    const auto root = ReadJson(path, error);
    if (!root)
        return nullptr;
    auto patch = std::make_unique<Patch>();
    try {
        PatchReader reader(path, *patch);
        reader.ReadSignals(*root);
        // The graph is checked before the files are read: a cycle is told
        // first, whatever else is wrong further on.
        std::string pointer, message;
        // OrderModules reports through its arguments; throwing what it found sends it through the
        // same catch as the reader's own refusals.
        if (!OrderModules(*patch, &pointer, &message))
            Refuse(pointer, message);
        reader.ReadFiles(*root);
    } catch (const Refusal &refusal) {
        *error = path + ": " + (refusal.pointer.empty() ? std::string("/") : refusal.pointer) +
                 ": " + refusal.message;
        return nullptr;
    }
    return patch;
}

} // namespace modhost::tools
