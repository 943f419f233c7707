// probe2: a test module on the version-2 framework. It describes one of a few
// plug lists, records what the framework does to it, and on request calls the
// framework's services, so tests can watch the framework through the host
// boundary.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "SEModule_base.h"
#include "probe2_report.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace probe2 {
namespace {

using namespace se2;

// The index given to makeModule selects a row of PLUG_LISTS, and the ProbeModule built for it
// answers GetPinProperties from that row. Overridden callbacks log what the framework does into
// m_report, with stack alignment checked at the entries; Snapshot adds the live values for
// probeReport. In the other direction, an indexed notify that carries a ProbeAction reaches Act,
// which calls a framework service and puts its answer into that same struct. Checks made in
// getModuleProperties and makeModule go to two library-wide atomics, as no module is at hand
// there.
struct PlugEntry {
    const char *name;
    int32_t direction;
    int32_t datatype;
    bool has_variable;
    bool repeats;
};

constexpr int32_t DT_UNNAMED_2 = 2;
constexpr int32_t DT_UNNAMED_3 = 3;
constexpr int32_t DT_UNKNOWN_99 = 99;

// Shared by the three EIGHT lists, so that they differ in plug 7 alone. "In C" is the one entry
// here without a variable.
#define PROBE_MIXED_FIRST_SEVEN                                  \
    {"In A", DIR_IN, DT_FSAMPLE, true, false},                   \
    {"In B", DIR_IN, DT_FSAMPLE, true, false},                   \
    {"In C", DIR_IN, DT_FSAMPLE, false, false},                  \
    {"Choice", DIR_SETTING, DT_LIST, true, false},               \
    {"Count", DIR_IN, DT_WORD, true, false},                     \
    {"Toggle", DIR_IN, DT_FLAG, true, false},                    \
    {"Out", DIR_OUT, DT_FSAMPLE, true, false}

const PlugEntry EIGHT[] = {PROBE_MIXED_FIRST_SEVEN, {"Extra", DIR_OUT, DT_FSAMPLE, false, false}};
const PlugEntry EIGHT_REPEAT_SAMPLES[] = {PROBE_MIXED_FIRST_SEVEN,
                                         {"Extra", DIR_OUT, DT_FSAMPLE, false, true}};
const PlugEntry EIGHT_REPEAT_LIST[] = {PROBE_MIXED_FIRST_SEVEN,
                                      {"Channel", DIR_SETTING, DT_LIST, true, true}};

// The argument becomes has_variable in all eight entries, so OWN_STORES and VARIABLES describe the
// same plugs and differ only in that.
#define PROBE_EVERY_DATATYPE(variable)                           \
    {"List", DIR_SETTING, DT_LIST, variable, false},             \
    {"Flag", DIR_IN, DT_FLAG, variable, false},                  \
    {"Samples", DIR_IN, DT_FSAMPLE, variable, false},            \
    {"Word", DIR_IN, DT_WORD, variable, false},                  \
    {"Host value", DIR_IN, DT_HOST_VALUE, variable, false},      \
    {"Type 2", DIR_IN, DT_UNNAMED_2, variable, false},           \
    {"Type 3", DIR_IN, DT_UNNAMED_3, variable, false},           \
    {"Type 99", DIR_IN, DT_UNKNOWN_99, variable, false}

const PlugEntry OWN_STORES[] = {PROBE_EVERY_DATATYPE(false)};
const PlugEntry VARIABLES[] = {PROBE_EVERY_DATATYPE(true)};

struct PlugList {
    const PlugEntry *plugs;
    int32_t count;
};

// The count is deduced from the array type, so adding a plug to a list cannot leave its count
// behind: EIGHT gives {EIGHT, 8}.
template <size_t N>
constexpr PlugList ListOf(const PlugEntry (&plugs)[N])
{
    return {plugs, static_cast<int32_t>(N)};
}

// Rows must follow the order of the variant codes in probe2_report.h, because m_variant is used as
// the index. The last row's count of 0 makes GetPinProperties refuse every index before it would
// touch the null pointer.
const PlugList PLUG_LISTS[PROBE_VARIANT_COUNT] = {
    ListOf(EIGHT),      ListOf(EIGHT_REPEAT_SAMPLES), ListOf(EIGHT_REPEAT_LIST),
    ListOf(OWN_STORES), ListOf(VARIABLES),            {nullptr, 0}};

// Library-wide counts for the exports, which run before any module exists;
// a host may call them from several threads at once.
std::atomic<int32_t> g_library_alignment_checks{0};
std::atomic<int32_t> g_library_misaligned{0};

// Whether a 16-byte-aligned local of this very call really is aligned. The
// address passes through an empty asm so the compiler cannot assume it.
__attribute__((noinline)) bool AlignedLocalIsAligned()
{
    // The compiler can place this array by relying on the stack alignment the caller owes it, so
    // an entry with a misaligned stack shows here. The volatile keeps the array in memory.
    alignas(16) volatile float local[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    uintptr_t address = reinterpret_cast<uintptr_t>(&local[0]);
    __asm__ volatile("" : "+r"(address));
    // An address ending in hexadecimal 8 leaves 8 after the mask, which is not 0, so the check
    // fails.
    return (address & 15u) == 0;
}

// A template because it serves both the plain counters in a module's report and the library's
// atomics, where each increment is atomic and no thread's count is lost.
template <class Count>
void CountAlignment(Count *checks, Count *misaligned)
{
    ++*checks;
    if (!AlignedLocalIsAligned())
        ++*misaligned;
}

// Keeps the oldest entries, not the latest: the 65th call raises the count to 65 and leaves the 64
// stored entries alone. Readers must cap the count before walking a log.
template <class Entry>
void Append(int32_t *count, Entry *log, const Entry &entry)
{
    if (*count < PROBE_MAX_LOG)
        log[*count] = entry;
    ++*count;
}

class ProbeModule : public SEModule_base {
public:
    ProbeModule(int32_t variant, SE2HostCallback callback, void *host_handle)
        : SEModule_base(callback, host_handle), m_variant(variant)
    {
        // Has to come before NoteAlignment, which already counts into the report; construction
        // thus leaves alignment_checks at 1.
        std::memset(&m_report, 0, sizeof m_report);
        for (int32_t i = 0; i < PROBE_PLUG_SLOTS; ++i)
            m_variables[i] = PROBE_SENTINEL + static_cast<uintptr_t>(i);
        NoteAlignment();
    }

    int32_t Dispatch(int32_t opcode, int32_t index, int32_t value, intptr_t ptr,
                     float opt) override
    {
        // Counted before the base class acts, so callbacks made while it handles the opcode find
        // this entry already in the report.
        NoteAlignment();
        return SEModule_base::Dispatch(opcode, index, value, ptr, opt);
    }

    void CarryOutEvent(SeEvent *e) override
    {
        NoteAlignment();
        SEModule_base::CarryOutEvent(e);
    }

    bool GetPinProperties(int32_t index, PlugDescription *properties) override
    {
        // Logged before the range check, so refused indexes appear too: with PROBE_NO_PLUGS, a
        // question about plug 0 is logged and then answered false.
        Append(&m_report.asked_count, m_report.asked, index);
        const PlugList &list = PLUG_LISTS[m_variant];
        if (index < 0 || index >= list.count)
            return false;
        // Only the fields a module needs; the rest keep what the caller put there.
        const PlugEntry &plug = list.plugs[index];
        if (plug.has_variable)
            properties->variable = &m_variables[index];
        properties->direction = plug.direction;
        properties->datatype = plug.datatype;
        properties->name = plug.name;
        if (plug.repeats)
            properties->flags = PLUG_REPEATS;
        return true;
    }

    void Open() override
    {
        ++m_report.open_calls;
        SEModule_base::Open();
        SetProcessFunction(&ProbeProcess);
    }

    void Resume() override { ++m_report.resume_calls; }

    void PinStateChanged(SEPin *pin) override
    {
        const ProbeStateChange change = {pin->PlugIndex(), pin->State(),
                                         PinAt(pin->PlugIndex()) == pin ? 1 : 0, SampleClock()};
        Append(&m_report.state_change_count, m_report.state_changes, change);
    }

    void OnDataEvent(uint32_t time_stamp, int32_t word, int16_t half) override
    {
        // Widening keeps the sign: a half of -1 is logged as -1, not as 65535.
        Append(&m_report.data_event_count, m_report.data_events,
               ProbeDataEvent{time_stamp, word, half});
    }

    void OnIndexedNotify(int32_t index, intptr_t ptr) override
    {
        // Logged before acting, so PROBE_ACT_CLEAR_LOGS also wipes the entry of the notify that
        // asked for it and leaves notify_count at 0.
        Append(&m_report.notify_count, m_report.notifies, ProbeNotify{index, ptr});
        // A null ptr is only logged. Any other value is taken as the address of a ProbeAction,
        // whatever the index.
        if (ptr != 0)
            Act(index, reinterpret_cast<ProbeAction *>(ptr));
    }

    // Makes no alignment check of its own, so asking for a report does not change the counts in
    // it.
    const ProbeReport *Snapshot()
    {
        m_report.variant = m_variant;
        m_report.object = static_cast<void *>(static_cast<SEModule_base *>(this));
        m_report.sample_rate = SampleRate();
        m_report.block_size = BlockSize();
        // Function addresses are given as integers so that a test can compare the current process
        // function with the probe's own.
        m_report.current_process = reinterpret_cast<uintptr_t>(CurrentProcessFunction());
        m_report.probe_process = reinterpret_cast<uintptr_t>(&ProbeProcess);
        m_report.member_call_a = reinterpret_cast<uintptr_t>(&ProbeCallA);
        m_report.member_call_b = reinterpret_cast<uintptr_t>(&ProbeCallB);
        m_report.pin_count = PinCount();
        // Clears entries left by an earlier snapshot, which would otherwise remain if there are
        // fewer pins now.
        std::memset(m_report.pins, 0, sizeof m_report.pins);
        for (int32_t i = 0; i < PinCount() && i < PROBE_MAX_PINS; ++i)
            m_report.pins[i] = PinSnapshot(*PinAt(i));
        std::memcpy(m_report.variables, m_variables, sizeof m_variables);
        m_report.library_alignment_checks = g_library_alignment_checks;
        m_report.library_misaligned = g_library_misaligned;
        return &m_report;
    }

private:
    SE2_HOST_ENTRY static void SE2_CALL ProbeProcess(void *object, int32_t start, int32_t count)
    {
        // Called through a plain function pointer rather than through Dispatch, so it must recover
        // the module and check alignment itself.
        ProbeModule *self = FromProbeObject(object);
        self->NoteAlignment();
        Append(&self->m_report.process_count, self->m_report.process_calls,
               ProbeProcessCall{start, count, self->SampleClock()});
    }

    // The two targets differ only in the number they log, which tells a test which of them was
    // called.
    static void SE2_CALL ProbeCallA(void *object) { FromProbeObject(object)->NoteMemberCall(0); }
    static void SE2_CALL ProbeCallB(void *object) { FromProbeObject(object)->NoteMemberCall(1); }

    static ProbeModule *FromProbeObject(void *object)
    {
        return static_cast<ProbeModule *>(FromObject(object));
    }

    void NoteAlignment() { CountAlignment(&m_report.alignment_checks, &m_report.misaligned); }

    void NoteMemberCall(int32_t which)
    {
        NoteAlignment();
        float sample0 = 0.0f;
        // Pin 0 may be missing (PROBE_NO_PLUGS) or a DT_LIST (PROBE_OWN_STORES, PROBE_VARIABLES);
        // sample0 then stays 0 and no sample is read.
        if (PinCount() > 0) {
            SEPin *pin = PinAt(0);
            if (pin->IsBound() && pin->Datatype() == DT_FSAMPLE)
                sample0 = pin->CurrentSample();
        }
        Append(&m_report.member_call_count, m_report.member_calls,
               ProbeMemberCall{which, SampleClock(), sample0});
    }

    static ProbePin PinSnapshot(const SEPin &pin)
    {
        ProbePin snapshot = {};
        snapshot.bound = pin.IsBound() ? 1 : 0;
        snapshot.plug_index = pin.PlugIndex();
        snapshot.datatype = pin.Datatype();
        snapshot.state = pin.State();
        snapshot.uses_own_store = pin.UsesOwnStore() ? 1 : 0;
        snapshot.variable = pin.Variable();
        // Every variable here, the own store included, is one word wide.
        if (snapshot.variable != nullptr)
            std::memcpy(&snapshot.held, snapshot.variable, sizeof snapshot.held);
        return snapshot;
    }

    // When PinAt finds no pin, the pin actions leave result and sample as the caller set them, so
    // a value put there beforehand reveals that nothing was called.
    void Act(int32_t action, ProbeAction *a)
    {
        switch (action) {
        case PROBE_ACT_SCHEDULE_EVENT:
            a->result = ScheduleEvent(a->clock, a->event_kind, a->param1, a->param2, a->ptr_param);
            break;
        case PROBE_ACT_SCHEDULE_CALL:
            a->result = ScheduleCall(a->clock, a->value != 0 ? &ProbeCallB : &ProbeCallA);
            break;
        case PROBE_ACT_SEND_AT:
            if (SEPin *pin = PinAt(a->pin))
                pin->SendAt(a->clock, a->value);
            break;
        case PROBE_ACT_SEND_STATUS:
            if (SEPin *pin = PinAt(a->pin))
                pin->SendStatus(a->clock, a->value);
            break;
        case PROBE_ACT_IS_CONNECTED:
            if (SEPin *pin = PinAt(a->pin))
                a->result = pin->IsConnected() ? 1 : 0;
            break;
        case PROBE_ACT_CURRENT_SAMPLE:
            if (SEPin *pin = PinAt(a->pin))
                a->sample = pin->CurrentSample();
            break;
        case PROBE_ACT_PIN_AT:
            a->result = PinAt(a->pin) != nullptr ? 1 : 0;
            break;
        case PROBE_ACT_QUERY_PLUG:
            a->result = QueryPlugDescription(a->pin, &a->description) ? 1 : 0;
            break;
        case PROBE_ACT_SAMPLE_CLOCK:
            // Where intptr_t has 32 bits, clocks from 0x80000000 up come out negative; converting
            // back to uint32_t restores them.
            a->result = static_cast<intptr_t>(SampleClock());
            break;
        case PROBE_ACT_HOST_REQUEST:
            a->result = HostRequest(a->value, a->pin, a->param1, a->ptr_param, 0.0f);
            break;
        case PROBE_ACT_CLEAR_LOGS:
            ClearLogs();
            break;
        default:
            break;
        }
    }

    // Resets the counts only. Old entries stay in the arrays until overwritten, and the open,
    // resume and alignment counters go on.
    void ClearLogs()
    {
        m_report.asked_count = 0;
        m_report.state_change_count = 0;
        m_report.data_event_count = 0;
        m_report.member_call_count = 0;
        m_report.notify_count = 0;
        m_report.process_count = 0;
    }

    int32_t m_variant;
    // One pointer-wide word for each plug, able to hold a sample buffer's address. The longest
    // lists have 8 plugs, so an index that GetPinProperties accepts stays within these 8 slots.
    uintptr_t m_variables[PROBE_PLUG_SLOTS];
    ProbeReport m_report;
};

const ProbeReport EMPTY_REPORT = {};
// One static report for all calls without a module, so each such call overwrites the previous
// answer.
ProbeReport g_library_report;

} // namespace
} // namespace probe2

extern "C" {

SE2_EXPORT SE2_HOST_ENTRY int32_t SE2_CALL getModuleProperties(int32_t index,
                                                               se2::ModuleInfo *info)
{
    // Comes before the argument checks, so refused calls are counted as well.
    probe2::CountAlignment(&probe2::g_library_alignment_checks, &probe2::g_library_misaligned);
    if (info == nullptr)
        return 0;
    // Written before the index check, so a caller asking for another index still learns the
    // version along with the answer 0.
    info->interface_version = se2::SE2_INTERFACE_VERSION;
    // Only index 0 is listed, though makeModule accepts 0 to 5; the other variants are reached by
    // calling makeModule directly.
    if (index != 0)
        return 0;
    info->name = "Probe2";
    info->unique_id = "ZEM Probe2";
    info->about_text = "Test module for the version-2 framework \n";
    return 1;
}

// The index picks the plug list; only object type 1 exists.
SE2_EXPORT SE2_HOST_ENTRY se2::HostModuleRecord *SE2_CALL
makeModule(int32_t index, int32_t type, se2::SE2HostCallback callback, void *host_handle)
{
    probe2::CountAlignment(&probe2::g_library_alignment_checks, &probe2::g_library_misaligned);
    // GetPinProperties indexes PLUG_LISTS with the variant unchecked and relies on this range
    // test.
    if (index < 0 || index >= probe2::PROBE_VARIANT_COUNT || type != 1)
        return nullptr;
    // With nothrow, failed memory allocation gives a null record instead of an exception crossing
    // the C boundary.
    auto *module = new (std::nothrow) probe2::ProbeModule(index, callback, host_handle);
    return module ? module->Record() : nullptr;
}

SE2_EXPORT SE2_HOST_ENTRY const probe2::ProbeReport *SE2_CALL
probeReport(se2::HostModuleRecord *record)
{
    if (record == nullptr || record->object == nullptr) {
        probe2::g_library_report = probe2::EMPTY_REPORT;
        probe2::g_library_report.library_alignment_checks = probe2::g_library_alignment_checks;
        probe2::g_library_report.library_misaligned = probe2::g_library_misaligned;
        return &probe2::g_library_report;
    }
    // The downcast is unchecked, so the record must come from this library's makeModule.
    return static_cast<probe2::ProbeModule *>(se2::SEModule_base::FromObject(record->object))
        ->Snapshot();
}

#if defined(_WIN32)
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

} // extern "C"
