// The version-1 module framework, driven through the host boundary: the
// probe1 test module (tests/modules) is built on the framework, loaded like
// any plug-in, and reports what the framework did inside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "probe1_report.h"
#include "v1_host.h"

using namespace modhost;
using namespace probe1;

namespace {

// Loads the probe module library once per process and runs each test against a module instance of
// its own, checking from the host side what the module logged about itself. The fixture creates
// the instance; a test then opens it at a chosen clock, queues events, runs blocks, and compares
// the report, the list of host requests or a text trace of events and process calls with the
// expected result. Order matters: a pin count must be set before open, and events are carried out
// only when a block reaches their time stamp. Tests of broken host contracts also capture stderr
// and look for the failed check's text. The last tests do without the fixture, because they need
// no callback, a handwritten callback or two instances at once.
const V1Library *ProbeLibrary(std::string *error)
{
    // Declared before the library because the library's initializer writes into it. Both statics
    // are set up by the first call only, so a failed load is not tried again and later callers get
    // the same message.
    static std::string load_error;
    static const std::unique_ptr<V1Library> library =
        V1Library::Load(ExecutableDir() + "probe1.dll", &load_error);
    *error = load_error;
    return library.get();
}

// Gives null when the library did not load and drops the message, which SetUp has already reported
// through its own call. The cast is unchecked: the exported symbol must keep the signature of
// Probe1ReportFn.
Probe1ReportFn ReportFunction()
{
    std::string error;
    const V1Library *library = ProbeLibrary(&error);
    if (library == nullptr)
        return nullptr;
    return reinterpret_cast<Probe1ReportFn>(library->Library().Symbol("probe1Report"));
}

class Framework1 : public ::testing::Test {
protected:
    // One test also calls this by hand to get a fresh module in the middle of its body. Assigning
    // the new instance destroys the previous one, so references into the old report must not be
    // used afterwards.
    void SetUp() override
    {
        std::string error;
        const V1Library *library = ProbeLibrary(&error);
        ASSERT_NE(library, nullptr) << error;
        report_fn = ReportFunction();
        ASSERT_NE(report_fn, nullptr);
        instance = V1Instance::Create(*library, V1Options{}, &error);
        ASSERT_NE(instance, nullptr) << error;
    }

    // Opens with the host clock at `clock`; the host reports `pin_count` pins
    // when one is given, else one per plug.
    void OpenAt(uint32_t clock, std::optional<int32_t> pin_count = std::nullopt)
    {
        // Must come before Open, since the module asks the host for its pin count while it opens
        // and does not ask again.
        if (pin_count)
            instance->SetPinCount(*pin_count);
        instance->Open();
        // Clock zero skips the resume, so a test that opens at 0 starts with a resume count of 0
        // and can count its own Resume calls.
        if (clock != 0)
            instance->Resume(clock);
    }

    // Returns a reference into the module's report, so a test that needs a before value copies
    // that field out first.
    const Probe1Report &Report() { return *report_fn(instance->Record()); }

    std::vector<Probe1ProcessCall> ProcessCalls()
    {
        const Probe1Report &r = Report();
        // The count is capped at the log's capacity so that the copied range cannot run past the
        // end of the array.
        return {r.process_calls, r.process_calls + std::min(r.process_count, int32_t{PROBE1_MAX_LOG})};
    }

    // Process calls and carried-out status events in the order they came, as text.
    std::string Trace()
    {
        const Probe1Report &r = Report();
        std::vector<std::pair<uint32_t, std::string>> items;
        for (int32_t i = 0; i < r.process_count; ++i) {
            const Probe1ProcessCall &c = r.process_calls[i];
            // Process calls get odd sort keys and events even ones, so an event sorts ahead of the
            // process call that starts at the same clock: an event at 110 has key 220, the call
            // starting at 110 has 221, and the call from 100 has 201. Keys are 32-bit, so the
            // doubled clocks within one trace must not wrap between items.
            items.emplace_back(c.clock * 2 + 1, "process(" + std::to_string(c.start) + "," +
                                                    std::to_string(c.count) + ")");
        }
        for (int32_t i = 0; i < r.state_change_count; ++i) {
            const Probe1StateChange &c = r.state_changes[i];
            // The number after "event" is the value the module saw in the plug's variable during
            // the call. It names the event only when the event came from QueueTagged, which sends
            // the tag as the value.
            items.emplace_back(c.clock * 2, "event" + std::to_string(c.variable_seen) + "@" +
                                                std::to_string(c.clock));
        }
        // The sort must be stable: events with equal stamps have equal keys, and their order in
        // the log is what the tests on equal stamps compare.
        std::stable_sort(items.begin(), items.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::string text;
        for (const auto &item : items)
            text += (text.empty() ? "" : " ") + item.second;
        return text;
    }

    // A status event on the word plug that carries `tag`, so the trace names it.
    void QueueTagged(uint32_t time_stamp, int32_t tag)
    {
        instance->QueueStatus(PROBE1_WORD, se1::PIN_STATE_STATIC, tag, time_stamp);
    }

    Probe1ReportFn report_fn = nullptr;
    std::unique_ptr<V1Instance> instance;
};

// ---- The record and the dispatcher ----

TEST_F(Framework1, RecordHoldsMagicObjectOneAndEntriesWithZerosElsewhere)
{
    const se1::HostModuleRecord *record = instance->Record();
    EXPECT_EQ(record->magic, 0x5345507Bu);
    // The number is also checked as it lies in memory: the low byte 0x7B comes first and the high
    // byte 0x53 last, which pins down little-endian storage.
    unsigned char magic_bytes[4];
    std::memcpy(magic_bytes, &record->magic, 4);
    EXPECT_EQ(magic_bytes[0], 0x7B);
    EXPECT_EQ(magic_bytes[3], 0x53);
    EXPECT_EQ(record->one, 1);
    EXPECT_EQ(record->object, Report().object);
    EXPECT_NE(record->dispatcher, nullptr);
    EXPECT_NE(record->process, nullptr);
    EXPECT_EQ(record->reserved_36, 0);
    for (int32_t word : record->reserved_8)
        EXPECT_EQ(word, 0);
    for (int32_t word : record->reserved_48)
        EXPECT_EQ(word, 0);
}

TEST_F(Framework1, UnknownOpcodesAndBaseQueriesAnswerZero)
{
    // The other arguments are deliberately not zero, so an answer of 0 cannot simply be an
    // argument handed back.
    for (int32_t opcode : {11, 12, 1000, -1, INT32_MIN})
        EXPECT_EQ(instance->Dispatch(opcode, 1, 2, 0, 3.0f), 0) << opcode;
    EXPECT_EQ(instance->Dispatch(se1::MODOP_QUERY_4, 0, 0, 0, 0.0f), 0);
    EXPECT_EQ(instance->Dispatch(se1::MODOP_QUERY_5, 0, 0, 0, 0.0f), 0);
    se1::PlugDescription d = {};
    // The plug count is the first index past the end, as valid plugs run from 0 to count - 1. The
    // negative values check the lower bound separately.
    for (int32_t index : {int32_t{PROBE1_PLUG_COUNT}, int32_t{-1}, INT32_MIN})
        EXPECT_EQ(instance->Dispatch(se1::MODOP_GET_PIN_PROPERTIES, index, 0,
                                     reinterpret_cast<intptr_t>(&d), 0.0f),
                  0)
            << index;
    // None of the odd opcodes may have fallen through to open.
    EXPECT_EQ(Report().open_calls, 0);
}

TEST_F(Framework1, EveryOpcodeAnswersAsTheTableSays)
{
    // main has asked the host nothing.
    EXPECT_TRUE(instance->Requests().empty());
    se1::PlugDescription d = {};
    se1::SeEvent e = V1Event(3, se1::EVENT_DATA);
    se1::ModuleInfo info = {};
    struct Case {
        int32_t opcode;
        int32_t index;
        intptr_t ptr;
        int32_t answer;
    };
    // The rows run in this order on one instance, and the order shapes the answers: the list-empty
    // query answers 0 because the row before it has just added an event. Every row also gets 1024
    // as value and 44100 as opt, which suits the sample rate and block size rows and should not
    // matter to the others.
    const Case cases[] = {
        {se1::MODOP_OPEN, 0, 0, 0},
        {se1::MODOP_SET_SAMPLE_RATE, 0, 0, 0},
        {se1::MODOP_SET_BLOCK_SIZE, 0, 0, 0},
        {se1::MODOP_GET_PIN_PROPERTIES, PROBE1_LAST, reinterpret_cast<intptr_t>(&d), 1},
        {se1::MODOP_ADD_EVENT, 0, reinterpret_cast<intptr_t>(&e), 0},
        {se1::MODOP_IS_EVENT_LIST_EMPTY, 0, 0, 0},
        {se1::MODOP_RESUME, 0, 0, 0},
        {se1::MODOP_GET_MODULE_PROPERTIES, 0, reinterpret_cast<intptr_t>(&info), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(instance->Dispatch(c.opcode, c.index, 1024, c.ptr, 44100.0f), c.answer) << c.opcode;
    EXPECT_EQ(Report().open_calls, 1);
    EXPECT_EQ(Report().resume_calls, 1);
    // The module properties query answers 0 and must also leave the caller's zeroed structure
    // untouched.
    EXPECT_EQ(info.name, nullptr);
}

TEST_F(Framework1, RateComesFromOptAndBlockSizeFromValue)
{
    // Each call carries a plausible wrong number in the argument that should be ignored: 96000 in
    // value here, 12345 in opt below. Reading the wrong one would show up in the report.
    instance->Dispatch(se1::MODOP_SET_SAMPLE_RATE, 0, 96000, 0, 48000.0f);
    instance->Dispatch(se1::MODOP_SET_BLOCK_SIZE, 0, 256, 0, 12345.0f);
    EXPECT_EQ(Report().sample_rate, 48000.0f);
    EXPECT_EQ(Report().block_size, 256);
}

TEST_F(Framework1, DefaultsBeforeTheHostSetsAnything)
{
    EXPECT_EQ(Report().sample_rate, 44100.0f);
    EXPECT_EQ(Report().block_size, 1024);
    // Pins are built during open, so there are none yet.
    EXPECT_EQ(Report().pin_count, 0);
    EXPECT_EQ(instance->IsEventListEmpty(), true);
}

TEST_F(Framework1, CloseRunsCloseAndAnswersOne)
{
    instance->Open();
    EXPECT_EQ(instance->Close(), 1);
    EXPECT_TRUE(instance->IsClosed());
}

// ---- Open and the pins ----

TEST_F(Framework1, OpenTakesTheHostClockAndAsksThePlugs2PPlus3Times)
{
    instance->Plugs(); // the host's own questions come before open
    // Plugs() has already raised this counter, so only the difference across Open shows what the
    // module asked of itself.
    const int32_t asked_before = Report().asked_count;
    instance->Open();
    const Probe1Report &r = Report();
    EXPECT_EQ(r.open_calls, 1);
    EXPECT_EQ(r.asked_count - asked_before, 2 * PROBE1_PLUG_COUNT + 3);
    EXPECT_EQ(r.pin_count, PROBE1_PLUG_COUNT);
    for (int32_t i = 0; i < PROBE1_PLUG_COUNT; ++i) {
        EXPECT_TRUE(r.pins[i].bound) << i;
        EXPECT_EQ(r.pins[i].plug_index, i);
        EXPECT_EQ(r.pins[i].state, se1::PIN_STATE_STATIC);
        // Each pin holds the address of its own plug's variable, which is where later status
        // events store their values.
        EXPECT_EQ(r.pins[i].variable, r.variable_addresses[i]);
    }
}

TEST_F(Framework1, HostPinCountsAboveThePlugsCopyTheLastPlugBelowThemChangeNothing)
{
    struct Case {
        int32_t host_pins;
        int32_t expected_pins;
    };
    // One count lies above the number of plugs and is taken as it is. Those below it, zero and
    // negatives included, fall back to one pin per plug.
    for (const Case c : {Case{15, 15}, Case{5, PROBE1_PLUG_COUNT}, Case{0, PROBE1_PLUG_COUNT},
                         Case{-3, PROBE1_PLUG_COUNT}, Case{INT32_MIN, PROBE1_PLUG_COUNT}}) {
        SCOPED_TRACE(c.host_pins);
        // Pins are built once per open, so each case needs a new module instance.
        SetUp();
        OpenAt(0, c.host_pins);
        const Probe1Report &r = Report();
        ASSERT_EQ(r.pin_count, c.expected_pins);
        // Runs only for the case with more pins than plugs. An extra pin keeps its own index but
        // shares the last plug's datatype and variable.
        for (int32_t i = PROBE1_PLUG_COUNT; i < r.pin_count; ++i) {
            EXPECT_TRUE(r.pins[i].bound);
            EXPECT_EQ(r.pins[i].plug_index, i);
            EXPECT_EQ(r.pins[i].datatype, se1::DT_WORD);
            EXPECT_EQ(r.pins[i].variable, r.variable_addresses[PROBE1_LAST]);
        }
    }
}

TEST_F(Framework1, AnExtraPinStoresIntoTheLastPlugsVariable)
{
    OpenAt(0, 10);
    // With ten pins the highest index is 9. Its value must end up in the last plug's variable,
    // since an extra pin has none of its own.
    instance->QueueStatus(9, se1::PIN_STATE_STATIC, 4242, 0);
    instance->Process(4);
    EXPECT_EQ(Report().variables[PROBE1_LAST], 4242u);
}

// ---- Pins storing values ----

TEST_F(Framework1, HostRequestsCarryTheirArgumentsAndOptZero)
{
    OpenAt(0);
    // Both events are stamped with the clock that Resume sets below. They are queued while the
    // clock is still 0, so they lie ahead of it, and after the resume they fall on the first
    // sample of the block.
    instance->QueueStatus(PROBE1_IN, se1::PIN_STATE_STREAMING, 0, 0xFFFFFFF0u);
    instance->QueueStatus(PROBE1_HOST_VALUE, se1::PIN_STATE_STATIC, -9, 0xFFFFFFF0u);
    instance->Resume(0xFFFFFFF0u);
    instance->Process(4);

    const auto &requests = instance->Requests();
    for (const HostRequestRecord &r : requests) {
        EXPECT_EQ(r.opt, 0.0f) << r.opcode;
        if (r.opcode == se1::HOSTOP_GET_SAMPLE_CLOCK || r.opcode == se1::HOSTOP_GET_PIN_COUNT) {
            EXPECT_EQ(r.index, 0);
            EXPECT_EQ(r.value, 0);
            EXPECT_EQ(r.ptr, 0);
        }
    }
    // The clock from which the output's state holds travels in ptr as a number.
    const auto announced = instance->RequestsWith(se1::HOSTOP_SET_PIN_STATUS);
    // Only the input was set to streaming by the host; the single announcement is the module
    // passing that state on for its output.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].index, PROBE1_OUT);
    EXPECT_EQ(announced[0].value, se1::PIN_STATE_STREAMING);
    // The clock is compared as 32 bits because a signed pointer-sized integer may hold 0xFFFFFFF0
    // as -16.
    EXPECT_EQ(static_cast<uint32_t>(announced[0].ptr), 0xFFFFFFF0u);
    const auto delivered = instance->RequestsWith(se1::HOSTOP_DELIVER_PIN_VALUE);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].index, PROBE1_HOST_VALUE);
    EXPECT_EQ(delivered[0].value, -9);
    EXPECT_EQ(delivered[0].ptr, 0);
    // The clock is asked for once by open and once by resume, while the pin count is asked for by
    // open alone.
    EXPECT_EQ(instance->RequestsWith(se1::HOSTOP_GET_SAMPLE_CLOCK).size(), 2u);
    EXPECT_EQ(instance->RequestsWith(se1::HOSTOP_GET_PIN_COUNT).size(), 1u);
}

TEST_F(Framework1, EachDatatypeStoresAsItShould)
{
    OpenAt(0);
    // Kept for comparison: a status event on the sample plug changes the pin's state, but its
    // value 99 must not be stored in the variable.
    const uint32_t sample_plug_before = Report().variables[PROBE1_IN];
    instance->QueueStatus(PROBE1_LIST, se1::PIN_STATE_STATIC, 0x12340005, 0);
    instance->QueueStatus(PROBE1_FLAG, se1::PIN_STATE_STATIC, 7, 0);
    instance->QueueStatus(PROBE1_WORD, se1::PIN_STATE_STATIC, -123456789, 0);
    instance->QueueStatus(PROBE1_HOST_VALUE, se1::PIN_STATE_STATIC, 77, 0);
    instance->QueueStatus(PROBE1_IN, se1::PIN_STATE_STREAMING, 99, 0);
    instance->Process(8);

    const Probe1Report &r = Report();
    // The list plug's 32-bit variable gets its low half only.
    EXPECT_EQ(r.variables[PROBE1_LIST], ((PROBE1_SENTINEL + PROBE1_LIST) & 0xFFFF0000u) | 5u);
    // Any nonzero value is stored as 1, here from 7. The mask leaves out the other three bytes of
    // the 32-bit slot, which the flag does not own.
    EXPECT_EQ(r.variables[PROBE1_FLAG] & 0xFFu, 1u);
    EXPECT_EQ(r.variables[PROBE1_WORD], static_cast<uint32_t>(-123456789));
    // This plug's variable keeps its sentinel, because the value goes to the host as a deliver
    // request instead, checked below.
    EXPECT_EQ(r.variables[PROBE1_HOST_VALUE], PROBE1_SENTINEL + PROBE1_HOST_VALUE);
    EXPECT_EQ(r.variables[PROBE1_IN], sample_plug_before);
    EXPECT_EQ(r.pins[PROBE1_IN].state, se1::PIN_STATE_STREAMING);

    const auto delivered = instance->RequestsWith(se1::HOSTOP_DELIVER_PIN_VALUE);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].index, PROBE1_HOST_VALUE);
    EXPECT_EQ(delivered[0].value, 77);
    EXPECT_EQ(delivered[0].ptr, 0);
}

TEST_F(Framework1, FlagZeroStoresZero)
{
    OpenAt(0);
    instance->QueueStatus(PROBE1_FLAG, se1::PIN_STATE_STATIC, 0, 0);
    instance->Process(1);
    EXPECT_EQ(Report().variables[PROBE1_FLAG] & 0xFFu, 0u);
}

TEST_F(Framework1, OneChangeIsSeenDuringTheCallAndFallsBackToStatic)
{
    OpenAt(0);
    instance->QueueStatus(PROBE1_WORD, se1::PIN_STATE_ONE_CHANGE, 5, 0);
    instance->QueueStatus(PROBE1_LAST, se1::PIN_STATE_STREAMING, 6, 0);
    instance->Process(2);
    const Probe1Report &r = Report();
    ASSERT_EQ(r.state_change_count, 2);
    // The log holds the state as it was during the call, while the pins array holds what remains
    // after the block. Comparing the two shows that one-change lasts for the call only, whereas
    // streaming persists.
    EXPECT_EQ(r.state_changes[0].state_seen, se1::PIN_STATE_ONE_CHANGE);
    EXPECT_EQ(r.state_changes[0].variable_seen, 5u);
    EXPECT_EQ(r.pins[PROBE1_WORD].state, se1::PIN_STATE_STATIC);
    EXPECT_EQ(r.state_changes[1].state_seen, se1::PIN_STATE_STREAMING);
    EXPECT_EQ(r.pins[PROBE1_LAST].state, se1::PIN_STATE_STREAMING);
}

// ---- The event list and block cutting ----

TEST_F(Framework1, ABlockWithoutEventsIsOneCall)
{
    OpenAt(500);
    instance->Process(64);
    ASSERT_EQ(ProcessCalls().size(), 1u);
    EXPECT_EQ(ProcessCalls()[0].start, 0);
    EXPECT_EQ(ProcessCalls()[0].count, 64);
    EXPECT_EQ(ProcessCalls()[0].clock, 500u);
    // The clock moves on by the block's length: 500 + 64.
    EXPECT_EQ(Report().sample_clock, 564u);
}

TEST_F(Framework1, BlocksAreCutAtEveryEventInside)
{
    OpenAt(100);
    QueueTagged(110, 1);
    QueueTagged(130, 2);
    instance->Process(64);
    // The block covers clocks 100 to 163. The events lie 10 and 30 samples in, so the pieces are
    // 10, 20 and 34 frames long and add up to 64.
    EXPECT_EQ(Trace(), "process(0,10) event1@110 process(10,20) event2@130 process(30,34)");
    EXPECT_EQ(Report().sample_clock, 164u);
    EXPECT_TRUE(instance->IsEventListEmpty());
}

TEST_F(Framework1, EventsAtTheFirstSampleComeFirstAndEqualStampsKeepTheirOrder)
{
    OpenAt(100);
    QueueTagged(100, 1);
    QueueTagged(104, 2);
    QueueTagged(104, 3);
    // Queued after the events at 104 but due before them, so it must be inserted ahead of both and
    // still behind event 1, which has the same stamp.
    QueueTagged(100, 4);
    QueueTagged(104, 5);
    instance->Process(8);
    EXPECT_EQ(Trace(),
              "event1@100 event4@100 process(0,4) event2@104 event3@104 event5@104 process(4,4)");
}

TEST_F(Framework1, PiecesStartFromTheBlocksOwnStart)
{
    OpenAt(0);
    QueueTagged(0, 1);
    QueueTagged(4, 2);
    // The first argument is an offset into the buffers, not a clock. The event at clock 4 is four
    // frames into the piece, so the second call starts at 8 + 4 = 12 with 6 frames left, and the
    // clock advances by 10 rather than 18.
    instance->ProcessPiece(8, 10);
    EXPECT_EQ(Trace(), "event1@0 process(8,4) event2@4 process(12,6)");
    EXPECT_EQ(Report().sample_clock, 10u);
}

TEST_F(Framework1, ABlockAcrossTheClockWrapIsStillCutAtItsEvent)
{
    // The block runs past the 32-bit limit: 0xFFFFFFF0 + 32 wraps to 0x10. The event is 10 samples
    // in, which leaves 22. A plain comparison of stamps with the block's end would go wrong here,
    // so distances must be taken modulo 2^32.
    OpenAt(0xFFFFFFF0u);
    QueueTagged(0xFFFFFFFAu, 1);
    instance->Process(32);
    const std::vector<Probe1ProcessCall> calls = ProcessCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].count, 10);
    EXPECT_EQ(calls[1].start, 10);
    EXPECT_EQ(calls[1].count, 22);
    const Probe1Report &r = Report();
    ASSERT_EQ(r.state_change_count, 1);
    EXPECT_EQ(r.state_changes[0].clock, 0xFFFFFFFAu);
    EXPECT_EQ(r.sample_clock, 0x10u);
    EXPECT_TRUE(instance->IsEventListEmpty());
}

TEST_F(Framework1, AnEventAtTheBlockEndWaitsForTheNextBlock)
{
    OpenAt(0);
    // A block of 16 covers clocks 0 to 15, so stamp 16 is the first sample of the next one. In the
    // trace both calls start at 0 because starts count from the block, not from the clock.
    QueueTagged(16, 1);
    instance->Process(16);
    EXPECT_EQ(Trace(), "process(0,16)");
    EXPECT_EQ(instance->IsEventListEmpty(), false);
    instance->Process(16);
    EXPECT_EQ(Trace(), "process(0,16) event1@16 process(0,16)");
    EXPECT_EQ(instance->IsEventListEmpty(), true);
}

TEST_F(Framework1, EventListEmptyAnswersFollowTheList)
{
    OpenAt(0);
    EXPECT_EQ(instance->Dispatch(se1::MODOP_IS_EVENT_LIST_EMPTY, 0, 0, 0, 0.0f), 1);
    QueueTagged(40, 1);
    EXPECT_EQ(instance->Dispatch(se1::MODOP_IS_EVENT_LIST_EMPTY, 0, 0, 0, 0.0f), 0);
    EXPECT_EQ(Report().pending_events, 1);
    // Covers clocks 0 to 31, so the event at 40 stays pending. The next block, 32 to 63, carries
    // it out.
    instance->Process(32);
    EXPECT_EQ(instance->Dispatch(se1::MODOP_IS_EVENT_LIST_EMPTY, 0, 0, 0, 0.0f), 0);
    instance->Process(32);
    EXPECT_EQ(instance->Dispatch(se1::MODOP_IS_EVENT_LIST_EMPTY, 0, 0, 0, 0.0f), 1);
    EXPECT_EQ(Report().pending_events, 0);
}

TEST_F(Framework1, TheCarriedOutEventHasLeftTheListAndTheClockIsItsStamp)
{
    OpenAt(0);
    QueueTagged(5, 1);
    instance->Process(10);
    const Probe1Report &r = Report();
    ASSERT_EQ(r.state_change_count, 1);
    EXPECT_EQ(r.state_changes[0].clock, 5u);
    // The module notes this while it handles the event, so 0 means the event was unlinked before
    // the call and not after it.
    EXPECT_EQ(r.state_changes[0].in_list, 0);
}

TEST_F(Framework1, ResumeMovesOverdueEventsToTheNewClockInTheirOrder)
{
    OpenAt(0);
    QueueTagged(50, 1);
    QueueTagged(60, 2);
    QueueTagged(500, 3);
    instance->Resume(200);
    instance->Process(400);
    // Stamps 50 and 60 are behind the new clock and both become 200, in their old order. Stamp 500
    // is still ahead and stays, so the 400 frames from 200 split into 300 and 100.
    EXPECT_EQ(Trace(), "event1@200 event2@200 process(0,300) event3@500 process(300,100)");
    EXPECT_EQ(Report().resume_calls, 1);
}

TEST_F(Framework1, DataEventsReachTheModuleWithTheLowHalfOfParam2)
{
    OpenAt(0);
    // The low half of 0x7777FFFE is 0xFFFE, which is -2 as a signed 16-bit number. The nonzero
    // upper half shows that it is discarded.
    instance->QueueEvent(V1Event(3, se1::EVENT_DATA, 0x0BADF00D, 0x7777FFFE));
    instance->Process(8);
    const Probe1Report &r = Report();
    ASSERT_EQ(r.data_event_count, 1);
    EXPECT_EQ(r.data_events[0].time_stamp, 3u);
    EXPECT_EQ(r.data_events[0].word, 0x0BADF00D);
    EXPECT_EQ(r.data_events[0].half, -2);
}

TEST_F(Framework1, UnknownKindsAreDroppedButStillCutTheBlock)
{
    OpenAt(0);
    // The last argument names a real plug, so an event wrongly taken for a status event would be
    // logged as a state change.
    instance->QueueEvent(V1Event(2, 1, 5, 5, PROBE1_WORD));
    instance->QueueEvent(V1Event(4, 6, 5, 5, PROBE1_WORD));
    instance->Process(8);
    const Probe1Report &r = Report();
    EXPECT_EQ(r.state_change_count, 0);
    EXPECT_EQ(r.data_event_count, 0);
    // The events at 2 and 4 split the eight frames into pieces of 2, 2 and 4, although neither
    // event does anything.
    EXPECT_EQ(r.process_count, 3);
    EXPECT_TRUE(instance->IsEventListEmpty());
}

// Globals, because the deferred function is a plain function pointer whose one argument is the
// value under test. Tests reset the call counter before they use it.
int g_deferred_argument = 0;
int g_deferred_calls = 0;
void SE1_CALL DeferredTarget(intptr_t argument)
{
    ++g_deferred_calls;
    g_deferred_argument = static_cast<int>(argument);
}

TEST_F(Framework1, DeferredCallsRunWithTheirArgumentAndTheRecordIsReleased)
{
    OpenAt(0);
    g_deferred_calls = 0;
    // Allocated with malloc because ownership passes to the module, which frees the record. The
    // test must not touch or free it after queueing the event.
    auto *call = static_cast<se1::SE1DeferredCall *>(std::malloc(sizeof(se1::SE1DeferredCall)));
    call->argument = 31337;
    call->function = &DeferredTarget;
    instance->QueueEvent(
        V1Event(6, se1::EVENT_DEFERRED_CALL, 0, 0, reinterpret_cast<intptr_t>(call)));
    // Covers clocks 0 to 3, short of the event at 6, so the function must not have run yet. The
    // second block covers 4 to 7 and reaches it.
    instance->Process(4);
    EXPECT_EQ(g_deferred_calls, 0);
    instance->Process(4);
    EXPECT_EQ(g_deferred_calls, 1);
    EXPECT_EQ(g_deferred_argument, 31337);
    // The module freed the record: a leak or double free shows under the sanitizers.
}

TEST_F(Framework1, DeferredCallsStillPendingAtCloseAreNotCalledAndTheirRecordsAreReleased)
{
    OpenAt(0);
    g_deferred_calls = 0;
    // Both stamps lie beyond the two-frame block below, one just past it and one far off, so both
    // records are still pending at close.
    for (uint32_t time_stamp : {5u, 900u}) {
        auto *call = static_cast<se1::SE1DeferredCall *>(std::malloc(sizeof(se1::SE1DeferredCall)));
        call->argument = 7;
        call->function = &DeferredTarget;
        instance->QueueEvent(
            V1Event(time_stamp, se1::EVENT_DEFERRED_CALL, 0, 0, reinterpret_cast<intptr_t>(call)));
    }
    // A call without a record goes too.
    instance->QueueEvent(V1Event(901, se1::EVENT_DEFERRED_CALL));
    instance->Process(2);
    EXPECT_EQ(instance->Close(), 1);
    EXPECT_EQ(g_deferred_calls, 0);
    // Both records are the module's to release: LeakSanitizer shows one it kept.
}

// ---- The host's contract broken ----

TEST_F(Framework1, AnEmptyOrNegativeBlockIsReportedAndLeavesTheClock)
{
    OpenAt(40);
    for (int32_t frames : {0, -5, INT32_MIN}) {
        testing::internal::CaptureStderr();
        instance->ProcessPiece(0, frames);
        const std::string report = testing::internal::GetCapturedStderr();
        // The tests match the framework's source file name and the literal text of the failed
        // condition, so rewording a check or renaming its file means changing these strings as
        // well.
        EXPECT_NE(report.find("SEModule_base.cpp("), std::string::npos) << report;
        EXPECT_NE(report.find("failed check: sampleFrames > 0"), std::string::npos) << report;
    }
    EXPECT_EQ(Report().process_count, 0);
    EXPECT_EQ(Report().sample_clock, 40u);
}

TEST_F(Framework1, AnEventInThePastIsReportedThenCarriedOutAtTheNextSample)
{
    OpenAt(100);
    QueueTagged(150, 2);
    testing::internal::CaptureStderr();
    // Behind the clock of 100, so it is reported at once but still put in the list, ahead of the
    // event at 150 that was queued earlier.
    QueueTagged(90, 1);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("failed check: p_event->time_stamp >= SampleClock()"), std::string::npos)
        << report;
    testing::internal::CaptureStderr();
    instance->Process(64);
    // The report belongs to the adding of the event; carrying it out late must not produce
    // another. It then runs at clock 100, and the event at 150 cuts the 64 frames into 50 and 14.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Trace(), "event1@100 process(0,50) event2@150 process(50,14)");
}

TEST_F(Framework1, NullEventAndPlugRecordsAreIgnoredWithAReport)
{
    OpenAt(0);
    const int32_t asked_before = Report().asked_count;
    testing::internal::CaptureStderr();
    EXPECT_EQ(instance->Dispatch(se1::MODOP_ADD_EVENT, 0, 0, 0, 0.0f), 0);
    EXPECT_EQ(instance->Dispatch(se1::MODOP_GET_PIN_PROPERTIES, 0, 0, 0, 0.0f), 0);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("failed check: p_event != 0"), std::string::npos) << report;
    EXPECT_NE(report.find("failed check: properties != 0"), std::string::npos) << report;
    EXPECT_TRUE(instance->IsEventListEmpty());
    // The null record must be caught before the module is asked for its plug, so the counter may
    // not move.
    EXPECT_EQ(Report().asked_count, asked_before);
}

TEST_F(Framework1, AStatusEventForAPinPastTheArrayIsDroppedWithAReport)
{
    OpenAt(0);
    // The first index past the end, a negative one, and one far out of range that still fits a
    // 32-bit pointer-sized integer.
    for (intptr_t pin : {intptr_t{PROBE1_PLUG_COUNT}, intptr_t{-1}, intptr_t{1} << 30}) {
        instance->QueueEvent(V1Event(1, se1::EVENT_PIN_STATUS, se1::PIN_STATE_STATIC, 9, pin));
    }
    // Capturing starts after the queueing because the pin index is checked when the event is
    // carried out, not when it is added.
    testing::internal::CaptureStderr();
    instance->Process(4);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("failed check: 0 <= pin_index && pin_index < m_pin_count"),
              std::string::npos)
        << report;
    EXPECT_EQ(Report().state_change_count, 0);
    EXPECT_TRUE(instance->IsEventListEmpty());
}

TEST_F(Framework1, AStatusEventBeforeOpenIsReportedAndDropped)
{
    // No pins yet: the module cannot carry it out.
    instance->QueueStatus(PROBE1_WORD, se1::PIN_STATE_STATIC, 1, 0);
    testing::internal::CaptureStderr();
    instance->ProcessPiece(0, 4);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("failed check: m_pins != 0"), std::string::npos) << report;
    EXPECT_EQ(Report().state_change_count, 0);
}

TEST_F(Framework1, PendingEventsAreReleasedWithTheModule)
{
    OpenAt(0);
    for (uint32_t t = 10; t < 20; ++t)
        QueueTagged(t, 1);
    // Closing with ten copies pending: LeakSanitizer catches a leak here.
    EXPECT_EQ(instance->Close(), 1);
}

TEST(Framework1Host, WithoutACallbackTheModuleBuildsOnePinPerPlugAtClockZero)
{
    std::string error;
    const V1Library *library = ProbeLibrary(&error);
    ASSERT_NE(library, nullptr) << error;
    V1Options options;
    options.with_callback = false;
    auto instance = V1Instance::Create(*library, options, &error);
    ASSERT_NE(instance, nullptr) << error;
    // Without a callback the module cannot ask for this number, so 20 must have no effect and the
    // pins follow the plugs.
    instance->SetPinCount(20);
    instance->Open();
    const Probe1Report &r = *ReportFunction()(instance->Record());
    EXPECT_EQ(r.pin_count, PROBE1_PLUG_COUNT);
    EXPECT_EQ(r.sample_clock, 0u);
    instance->QueueStatus(PROBE1_HOST_VALUE, se1::PIN_STATE_STATIC, 5, 0);
    instance->Process(4);
    // The event for the host value plug would normally lead to a deliver request. With no callback
    // it must pass without one and without a crash.
    EXPECT_TRUE(instance->Requests().empty());
}

// A host of the test's own: the stand-in host would give every pin a buffer.
int32_t g_manual_pin_count = 0;
// Answers the pin count from the global, since the callback's fixed signature leaves no room for
// test data. Every other request gets 0, so the module opens at clock 0.
int32_t SE1_CALL ManualHost(se1::HostModuleRecord *, int32_t opcode, int32_t, int32_t, intptr_t,
                            float)
{
    return opcode == se1::HOSTOP_GET_PIN_COUNT ? g_manual_pin_count : 0;
}

TEST(Framework1Host, APinCountNoAllocationCanHoldLeavesNoPins)
{
    // Only a 32-bit address space refuses this at once; elsewhere the attempt
    // would be a real allocation of many gigabytes.
    if (sizeof(void *) != 4)
        GTEST_SKIP() << "needs a 32-bit address space";
    std::string error;
    const V1Library *library = ProbeLibrary(&error);
    ASSERT_NE(library, nullptr) << error;
    // Even at four bytes a pin this many would need about 8 GB, more than a 32-bit address space
    // holds, so the allocation must fail.
    g_manual_pin_count = INT32_MAX;
    se1::HostModuleRecord *record = library->Main(&ManualHost);
    ASSERT_NE(record, nullptr);
    // Open gives its usual answer even though no pins could be built; the empty pin array is the
    // only sign of the failure.
    EXPECT_EQ(record->dispatcher(record, se1::MODOP_OPEN, 0, 0, 0, 0.0f), 0);
    EXPECT_EQ(ReportFunction()(record)->pin_count, 0);

    se1::SeEvent status = V1Event(0, se1::EVENT_PIN_STATUS, se1::PIN_STATE_STATIC, 1, PROBE1_WORD);
    // Adding the event works without pins. It is reported and dropped only when the block below
    // tries to carry it out.
    record->dispatcher(record, se1::MODOP_ADD_EVENT, 0, 0, reinterpret_cast<intptr_t>(&status), 0.0f);
    testing::internal::CaptureStderr();
    record->process(record, 0, 4);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("failed check: m_pins != 0"), std::string::npos) << report;
    EXPECT_EQ(ReportFunction()(record)->state_change_count, 0);
    // The record came straight from the library's main function and no V1Instance owns it, so the
    // test has to close the module itself. The record must not be used after this.
    EXPECT_EQ(record->dispatcher(record, se1::MODOP_CLOSE, 0, 0, 0, 0.0f), 1);
}

TEST(Framework1Host, EveryRequestNamesTheModulesOwnRecord)
{
    std::string error;
    const V1Library *library = ProbeLibrary(&error);
    ASSERT_NE(library, nullptr) << error;
    // Both instances come from the same loaded library and are alive together, so state shared
    // between modules would mix up their requests.
    auto a = V1Instance::Create(*library, V1Options{}, &error);
    auto b = V1Instance::Create(*library, V1Options{}, &error);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->Open();
    b->Open();
    // The stand-in host files each request under the record it came with;
    // a request filed under the wrong instance would show up here.
    EXPECT_EQ(a->RequestsWith(se1::HOSTOP_GET_PIN_COUNT).size(), 1u);
    EXPECT_EQ(b->RequestsWith(se1::HOSTOP_GET_PIN_COUNT).size(), 1u);
    EXPECT_EQ(a->RequestsWith(se1::HOSTOP_GET_SAMPLE_CLOCK).size(), 1u);
}

} // namespace
