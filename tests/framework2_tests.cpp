// The version-2 module framework, driven through the host boundary: the
// probe2 test module (tests/modules) is built on the framework, loaded like
// any plug-in, and reports what the framework did inside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "probe2_report.h"
#include "stack_skew.h"
#include "v2_host.h"

using namespace modhost;
using namespace probe2;

namespace {

// Hands out the single copy of the probe library that the whole test run shares. The function's
// statics own it, so callers get a plain pointer that they must not delete. It is null when
// loading failed, and the reason is then in *error.
const V2Library *ProbeLibrary(std::string *error)
{
    // Declared before the library because the library's initializer writes into it. Both are
    // static, so a failed load is not tried again: later callers get the same null pointer and the
    // same text.
    static std::string load_error;
    static const std::unique_ptr<V2Library> library =
        V2Library::Load(ExecutableDir() + "probe2.sep", &load_error);
    *error = load_error;
    // The pointer stays valid until the statics are destroyed at program exit, which is later than
    // the end of any test.
    return library.get();
}

// A host of the test's own, for what the stand-in host does not show: the
// record as it stands during a request, and the event record as handed over.
struct ManualHost {
    // Matches the eight plugs of PROBE_EIGHT, so each host pin has a plug of its own unless a test
    // sets another count before MODOP_OPEN.
    int32_t pin_count = 8;
    uint32_t clock = 0;
    std::vector<int32_t> opcodes;
    // The value of record->process at the moment of each HOSTOP_SET_PROCESS_FUNCTION. Reading the
    // record after the request could not show which of the two came first.
    std::vector<uintptr_t> process_when_announced;
    // Copies taken while the request runs, so the tests do not depend on how long the module keeps
    // its own event record alive.
    std::vector<se2::SeEvent> events_handed_over;

    // The host side of the boundary. It is a static function, so it finds its ManualHost through
    // record->host_handle, the pointer given to MakeModule as the last argument. The ManualHost
    // must therefore outlive the record.
    static intptr_t SE2_CALL Callback(se2::HostModuleRecord *record, int32_t opcode,
                                      int32_t /*index*/, int32_t /*value*/, intptr_t ptr,
                                      float /*opt*/)
    {
        auto *host = static_cast<ManualHost *>(record->host_handle);
        // Logged ahead of the switch, so requests without a case of their own count too. The tests
        // that expect an empty list rely on this.
        host->opcodes.push_back(opcode);
        switch (opcode) {
        case se2::HOSTOP_GET_PIN_COUNT:
            return host->pin_count;
        case se2::HOSTOP_GET_SAMPLE_CLOCK:
            return static_cast<intptr_t>(host->clock);
        case se2::HOSTOP_SET_PROCESS_FUNCTION:
            // The order check hangs on this read happening inside the callback: a module that told
            // the host first and wrote the record afterwards would leave its old entry here.
            host->process_when_announced.push_back(reinterpret_cast<uintptr_t>(record->process));
            return 0;
        case se2::HOSTOP_ADD_EVENT:
            // Copies the whole struct, including the next pointer, so a test can see every field
            // as the module filled it.
            host->events_handed_over.push_back(*reinterpret_cast<const se2::SeEvent *>(ptr));
            return 0;
        // Anything else is answered with 0. That includes HOSTOP_GET_PIN_BUFFER, so sample pins
        // opened on this host get no buffer, and tests that read samples use V2Instance instead.
        default:
            return 0;
        }
    }
};

// One failed check as read from stderr. The line number is checked for form but dropped, so the
// expectations survive edits that move a check within its source file.
struct Diagnostic {
    std::string file; // the source file's name without folder and extension
    std::string condition;
};

// Lines of the form "FILE(LINE): failed check: CONDITION".
std::vector<Diagnostic> ParseDiagnostics(const std::string &text, std::string *junk)
{
    // Begins with the colon that follows the closing parenthesis, so in a well-formed line the
    // character just before the mark is ')'.
    static const std::string MARK = ": failed check: ";
    std::vector<Diagnostic> found;
    size_t begin = 0;
    // Ends for text with and without a final newline: an unterminated last line sets end to the
    // text's size and begin to one past it.
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        // Where stderr is written in text mode, as on Windows, lines end in "\r\n". The leftover
        // '\r' would otherwise become part of the condition and spoil the comparison.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const size_t mark = line.find(MARK);
        // Searches backwards from the mark, so parentheses in a folder name earlier in the path,
        // or in the condition after the mark, are not taken for the one that opens the line
        // number.
        const size_t open = line.rfind('(', mark);
        // For "SEPin.cpp(12): failed check: x" open is 9 and mark is 13. The first character from
        // 10 on that is no digit is the ')' at 12, which is mark - 1, so the line passes. The npos
        // tests must stay first, because the later terms index with both positions.
        const bool well_formed = mark != std::string::npos && open != std::string::npos &&
                                 open + 1 < mark && line[mark - 1] == ')' &&
                                 line.find_first_not_of("0123456789", open + 1) == mark - 1;
        // Other output is collected, not dropped, so that a caller can insist that stderr held
        // nothing but failed checks.
        if (!well_formed) {
            *junk += line + "\n";
            continue;
        }
        std::string file = line.substr(0, open);
        // Accepts both separators, since the path in the message has the form the compiler was
        // given.
        const size_t slash = file.find_last_of("/\\");
        if (slash != std::string::npos)
            file = file.substr(slash + 1);
        // Cuts at the first dot, so "SEPin.cpp" becomes "SEPin". A name without a dot stays whole,
        // because substr takes npos as "to the end".
        file = file.substr(0, file.find('.'));
        found.push_back({file, line.substr(mark + MARK.size())});
    }
    return found;
}

// Succeeds only when stderr holds exactly one failed check and no other text, and file and
// condition both match literally. A second, unexpected check thus fails the test even if the
// expected one is there. The condition is the source text of the check, so rewording a check in
// the framework means changing it here as well.
testing::AssertionResult OneDiagnostic(const std::string &stderr_text, const std::string &file,
                                       const std::string &condition)
{
    std::string junk;
    const std::vector<Diagnostic> found = ParseDiagnostics(stderr_text, &junk);
    if (!junk.empty() || found.size() != 1)
        return testing::AssertionFailure() << "expected one failed check, stderr was:\n"
                                           << stderr_text;
    if (found[0].file != file || found[0].condition != condition)
        return testing::AssertionFailure()
               << "expected " << file << ": " << condition << ", got " << found[0].file << ": "
               << found[0].condition;
    return testing::AssertionSuccess();
}

// Fixture for all tests here. The library is shared, while each test makes its own module
// instances, so the logs and pins of one test do not reach another. The helpers drive the probe
// through ordinary dispatcher calls and read back what it saw through its probeReport export.
class Framework2 : public testing::Test {
protected:
    // The fatal assertions make googletest skip the test body when the library or the export is
    // missing, which is why the tests use both members without checking them.
    void SetUp() override
    {
        std::string error;
        m_library = ProbeLibrary(&error);
        ASSERT_NE(m_library, nullptr) << error;
        m_report = reinterpret_cast<ProbeReportFn>(m_library->Library().Symbol("probeReport"));
        ASSERT_NE(m_report, nullptr);
    }

    // Makes the instance without opening it, for tests that look at or prepare the state before
    // MODOP_OPEN. A failure is recorded with EXPECT, as ASSERT cannot be used in a function that
    // returns a value, so callers must test the result for null.
    std::unique_ptr<V2Instance> Create(int32_t variant, V2Options options = {})
    {
        // The variant overrides whatever index the caller's options carried. The options are a
        // by-value copy, so the caller's own are not changed.
        options.index = variant;
        std::string error;
        auto instance = V2Instance::Create(*m_library, options, &error);
        EXPECT_TRUE(instance) << error;
        return instance;
    }

    // An instance with `pins` host pins, opened, with empty logs and no requests.
    std::unique_ptr<V2Instance> Opened(int32_t variant, int32_t pins = -1, V2Options options = {})
    {
        auto instance = Create(variant, options);
        if (!instance)
            return nullptr;
        if (pins >= 0)
            instance->SetPinCount(pins);
        // The order of these steps matters. Whatever reading the plug list and clearing the logs
        // leaves behind has to be gone before Open, so that the asked plugs and the host requests
        // a test finds afterwards come from the opening alone.
        instance->Plugs();
        Act(*instance, PROBE_ACT_CLEAR_LOGS);
        instance->ClearRequests();
        instance->Open();
        return instance;
    }

    // Returns a copy, so a report is a snapshot: it has to be fetched again after each step whose
    // effect is to be seen, and an earlier one can be kept for comparison. A null record is
    // accepted too and gives the counters of the library as a whole.
    ProbeReport Report(const se2::HostModuleRecord *record) const
    {
        return *m_report(const_cast<se2::HostModuleRecord *>(record));
    }
    ProbeReport Report(const V2Instance &instance) const { return Report(instance.Record()); }

    // Runs one action inside the module. The action number travels as the index of
    // MODOP_INDEXED_NOTIFY and the address of the local copy as its pointer. The probe writes its
    // answer into that copy before Dispatch returns, so the caller has to use the returned value,
    // not the argument it passed.
    static ProbeAction Act(V2Instance &instance, int32_t action, ProbeAction a = {})
    {
        instance.Dispatch(se2::MODOP_INDEXED_NOTIFY, action, 0, reinterpret_cast<intptr_t>(&a), 0);
        return a;
    }

    // Lets the module schedule an event through the framework. The clock is an absolute sample
    // clock, not an offset into the block, and should not lie before the current clock, or the
    // framework reports a failed check.
    static ProbeAction Schedule(V2Instance &instance, uint32_t clock, int32_t kind, int32_t param1,
                                int32_t param2 = 0, intptr_t ptr_param = 0)
    {
        ProbeAction a = {};
        a.clock = clock;
        a.event_kind = kind;
        a.param1 = param1;
        a.param2 = param2;
        a.ptr_param = ptr_param;
        return Act(instance, PROBE_ACT_SCHEDULE_EVENT, a);
    }

    // The meaning of clock and value depends on the action. For PROBE_ACT_SEND_AT they are the
    // send time and the value sent; for PROBE_ACT_SEND_STATUS they are the time and the new pin
    // state.
    static ProbeAction OnPin(V2Instance &instance, int32_t action, int32_t pin, uint32_t clock = 0,
                             int32_t value = 0)
    {
        ProbeAction a = {};
        a.pin = pin;
        a.clock = clock;
        a.value = value;
        return Act(instance, action, a);
    }

    // Builds an event for direct delivery by the host. Its time stamp should equal the host's
    // clock at delivery, as the framework checks that, and its next pointer is null, so it stands
    // alone.
    static se2::SeEvent Event(uint32_t time_stamp, int32_t kind, int32_t param1, int32_t param2 = 0,
                              intptr_t ptr_param = 0)
    {
        return se2::SeEvent{time_stamp, kind, param1, param2, ptr_param, nullptr};
    }

    // Not owned: it points to the shared copy held by ProbeLibrary.
    const V2Library *m_library = nullptr;
    ProbeReportFn m_report = nullptr;
};

// ---- Creation and the record ----

TEST_F(Framework2, RecordAfterMakeModule)
{
    // The bare record is wanted here, before any host has opened it, so the module is made
    // directly and not through V2Instance.
    ManualHost host;
    se2::HostModuleRecord *record =
        m_library->MakeModule(PROBE_EIGHT, 1, &ManualHost::Callback, &host);
    ASSERT_NE(record, nullptr);
    const ProbeReport report = Report(record);

    // Compared byte by byte in memory order. On a little-endian machine the same four bytes read
    // as one word give 0x5345507B, the number compared in the 32-bit part below.
    unsigned char magic[4];
    std::memcpy(magic, record, sizeof magic);
    EXPECT_EQ(magic[0], 0x7B);
    EXPECT_EQ(magic[1], 0x50);
    EXPECT_EQ(magic[2], 0x45);
    EXPECT_EQ(magic[3], 0x53);
    EXPECT_EQ(record->one, 1);
    EXPECT_EQ(record->host_handle, &host);
    EXPECT_EQ(record->object, report.object);
    EXPECT_EQ(record->reserved_16, 0);
    for (int32_t word : record->reserved_32)
        EXPECT_EQ(word, 0);
    EXPECT_NE(record->dispatcher, nullptr);
    EXPECT_NE(record->event_handler, nullptr);
    ASSERT_NE(record->process, nullptr);
    // The record and the framework's own idea of the current process function must agree, and at
    // this stage neither may be the probe's function, which is installed only by MODOP_OPEN.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record->process), report.current_process);
    EXPECT_NE(reinterpret_cast<uintptr_t>(record->process), report.probe_process);
    // The defaults that hold until the host sends MODOP_SET_SAMPLE_RATE and MODOP_SET_BLOCK_SIZE.
    EXPECT_EQ(report.sample_rate, 44100.0f);
    EXPECT_EQ(report.block_size, 1024);
    EXPECT_TRUE(host.opcodes.empty()) << "construction asks the host nothing";

    // Fixed word positions hold only with 4-byte pointers. The condition is an ordinary if, so the
    // branch is compiled for 64-bit targets as well, which is why the pointers go through
    // uintptr_t before they are narrowed. Words 5 to 7 are not compared.
    if (sizeof(void *) == 4) {
        uint32_t words[12];
        static_assert(sizeof words == 48, "the version-2 record is 48 bytes");
        std::memcpy(words, record, sizeof words);
        EXPECT_EQ(words[0], 0x5345507Bu);
        EXPECT_EQ(words[1], 1u);
        EXPECT_EQ(words[2], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&host)));
        EXPECT_EQ(words[3], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(report.object)));
        EXPECT_EQ(words[4], 0u);
        for (int i = 8; i < 12; ++i)
            EXPECT_EQ(words[i], 0u) << "word at " << 4 * i;
    }

    // Before open the process entry is the framework's own, which does nothing.
    record->process(record->object, 0, 16);
    // The call above must reach neither the probe's process function nor the host.
    EXPECT_EQ(Report(record).process_count, 0);
    EXPECT_TRUE(host.opcodes.empty());

    // MODOP_CLOSE answers 1 and is the last use of the record; the tests do not touch a record
    // after it.
    EXPECT_EQ(record->dispatcher(record, se2::MODOP_CLOSE, 0, 0, 0, 0.0f), 1);
}

TEST_F(Framework2, MakeModuleRefusesOtherIndexOrType)
{
    // Each row breaks one rule. The first three have a valid index with a type other than 1; the
    // last three have the right type with an index outside 0 to PROBE_VARIANT_COUNT - 1.
    // PROBE_VARIANT_COUNT itself is the first index past the end, so the row follows along when a
    // variant is added.
    ManualHost host;
    const struct {
        int32_t index, type;
    } refused[] = {{0, 0}, {0, 2}, {0, -1}, {-1, 1}, {PROBE_VARIANT_COUNT, 1}, {1000, 1}};
    for (const auto &c : refused)
        EXPECT_EQ(m_library->MakeModule(c.index, c.type, &ManualHost::Callback, &host), nullptr)
            << "makeModule(" << c.index << ", " << c.type << ")";
    // A refused request must not have called the host on the way.
    EXPECT_TRUE(host.opcodes.empty());
}

TEST_F(Framework2, SetProcessFunctionWritesTheRecordBeforeTellingTheHost)
{
    // A host may read the new entry out of the record while it handles the announcement, so the
    // framework has to store it first. The callback notes what it finds at that moment.
    ManualHost host;
    se2::HostModuleRecord *record =
        m_library->MakeModule(PROBE_EIGHT, 1, &ManualHost::Callback, &host);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->dispatcher(record, se2::MODOP_OPEN, 0, 0, 0, 0.0f), 0);

    const ProbeReport report = Report(record);
    // Opening announces the process function once, not also for the framework's own entry that was
    // there before.
    ASSERT_EQ(host.process_when_announced.size(), 1u);
    EXPECT_EQ(host.process_when_announced[0], report.probe_process);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record->process), report.probe_process);
    EXPECT_EQ(report.current_process, report.probe_process);

    // Calls the entry as a host would. Start and count must arrive unchanged, so values are used
    // that differ from each other and from 0.
    record->process(record->object, 3, 5);
    const ProbeReport after = Report(record);
    ASSERT_EQ(after.process_count, 1);
    EXPECT_EQ(after.process_calls[0].start, 3);
    EXPECT_EQ(after.process_calls[0].count, 5);
    record->dispatcher(record, se2::MODOP_CLOSE, 0, 0, 0, 0.0f);
}

TEST_F(Framework2, ScheduledEventIsHandedOverWholeWithNoNext)
{
    ManualHost host;
    // Both events below are stamped later than this clock, 45 and 41 against 40, so scheduling
    // them raises no failed check.
    host.clock = 40;
    se2::HostModuleRecord *record =
        m_library->MakeModule(PROBE_EIGHT, 1, &ManualHost::Callback, &host);
    ASSERT_NE(record, nullptr);
    record->dispatcher(record, se2::MODOP_OPEN, 0, 0, 0, 0.0f);

    ProbeAction a = {};
    a.clock = 45;
    a.event_kind = se2::EVENT_DATA;
    // A negative first parameter and a second one wider than 16 bits show that scheduling passes
    // both whole. Only the delivery of a data event narrows param2 to its low half.
    a.param1 = -7;
    a.param2 = 0x12345;
    a.ptr_param = 0x4321;
    // Dispatched by hand because Act works on a V2Instance and this record has none.
    record->dispatcher(record, se2::MODOP_INDEXED_NOTIFY, PROBE_ACT_SCHEDULE_EVENT, 0,
                       reinterpret_cast<intptr_t>(&a), 0.0f);
    ASSERT_EQ(host.events_handed_over.size(), 1u);
    // A reference into the vector, so it may be used only until the next event is handed over: the
    // push_back for the second event can move the elements.
    const se2::SeEvent &e = host.events_handed_over[0];
    EXPECT_EQ(e.time_stamp, 45u);
    EXPECT_EQ(e.event_kind, se2::EVENT_DATA);
    EXPECT_EQ(e.param1, -7);
    EXPECT_EQ(e.param2, 0x12345);
    EXPECT_EQ(e.ptr_param, 0x4321);
    EXPECT_EQ(e.next, nullptr);

    // A member call is an event of its own kind with the operation as ptr_param.
    a = {};
    a.clock = 41;
    // Selects the operation that the report calls member_call_b; 0 would select member_call_a.
    a.value = 1;
    record->dispatcher(record, se2::MODOP_INDEXED_NOTIFY, PROBE_ACT_SCHEDULE_CALL, 0,
                       reinterpret_cast<intptr_t>(&a), 0.0f);
    ASSERT_EQ(host.events_handed_over.size(), 2u);
    const se2::SeEvent &call = host.events_handed_over[1];
    EXPECT_EQ(call.time_stamp, 41u);
    EXPECT_EQ(call.event_kind, se2::EVENT_MEMBER_CALL);
    EXPECT_EQ(call.param1, 0);
    EXPECT_EQ(call.param2, 0);
    EXPECT_EQ(static_cast<uintptr_t>(call.ptr_param), Report(record).member_call_b);
    EXPECT_EQ(call.next, nullptr);
    record->dispatcher(record, se2::MODOP_CLOSE, 0, 0, 0, 0.0f);
}

// ---- The dispatcher ----

TEST_F(Framework2, DispatcherAnswersEveryOpcode)
{
    // Goes through the opcodes the framework handles first, then through ones it must turn away,
    // and compares the module's state before and after the second group.
    auto module = Create(PROBE_EIGHT);
    ASSERT_TRUE(module);

    // The sample rate travels in the float argument, the block size below in the value argument.
    EXPECT_EQ(module->Dispatch(se2::MODOP_SET_SAMPLE_RATE, 0, 0, 0, 48000.0f), 0);
    EXPECT_EQ(module->Dispatch(se2::MODOP_SET_BLOCK_SIZE, 0, 64, 0, 0), 0);
    EXPECT_EQ(module->Dispatch(se2::MODOP_OPEN, 0, 0, 0, 0), 0);
    EXPECT_EQ(module->Dispatch(se2::MODOP_RESUME, 0, 0, 0, 0), 0);
    // The index must not be the number of a probe action, since the pointer would then be taken
    // for the address of a ProbeAction. As it is, the probe only logs both.
    EXPECT_EQ(module->Dispatch(se2::MODOP_INDEXED_NOTIFY, 77, 0, 0x1230, 0), 0);
    ProbeReport report = Report(*module);
    EXPECT_EQ(report.sample_rate, 48000.0f);
    EXPECT_EQ(report.block_size, 64);
    EXPECT_EQ(report.open_calls, 1);
    EXPECT_EQ(report.resume_calls, 1);
    ASSERT_EQ(report.notify_count, 1);
    EXPECT_EQ(report.notifies[0].index, 77);
    EXPECT_EQ(report.notifies[0].ptr, 0x1230);

    se2::PlugDescription description;
    std::memset(&description, 0, sizeof description);
    // 7 is the last plug of this variant and 8 the first index past it, so the two calls show both
    // sides of the limit.
    EXPECT_EQ(module->Dispatch(se2::MODOP_GET_PIN_PROPERTIES, 7, 0,
                               reinterpret_cast<intptr_t>(&description), 0),
              1);
    EXPECT_EQ(module->Dispatch(se2::MODOP_GET_PIN_PROPERTIES, 8, 0,
                               reinterpret_cast<intptr_t>(&description), 0),
              0);

    // Unknown codes answer 0 and change nothing; the two version-1 codes add a
    // failed check "false".
    const struct {
        int32_t opcode;
        bool version_one;
    } others[] = {{4, false},  {5, false},   {se2::MODOP_ADD_EVENT, true},
                  {9, false},  {se2::MODOP_IS_EVENT_LIST_EMPTY, true},
                  {11, false}, {13, false},  {14, false},
                  {255, false}, {-1, false}, {INT32_MIN, false}};
    // stderr is captured afresh for each opcode, so a message can be pinned to the code that
    // caused it. The negative codes and INT32_MIN would expose a dispatcher that used the opcode
    // as an index without checking it.
    for (const auto &c : others) {
        testing::internal::CaptureStderr();
        const int32_t answer = module->Dispatch(c.opcode, 1, 2, 0x40, 3.0f);
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, 0) << "opcode " << c.opcode;
        if (c.version_one)
            EXPECT_TRUE(OneDiagnostic(diagnostics, "SEModule_base", "false")) << c.opcode;
        else
            EXPECT_EQ(diagnostics, "") << "opcode " << c.opcode;
    }
    // The same values as in the first report. A refused opcode that fell through to a real one
    // would show up as a changed setting or a higher count.
    const ProbeReport after = Report(*module);
    EXPECT_EQ(after.sample_rate, 48000.0f);
    EXPECT_EQ(after.block_size, 64);
    EXPECT_EQ(after.open_calls, 1);
    EXPECT_EQ(after.resume_calls, 1);
    EXPECT_EQ(after.notify_count, 1);

    EXPECT_EQ(module->Close(), 1);
}

TEST_F(Framework2, PlugDescriptions)
{
    auto module = Create(PROBE_EIGHT);
    ASSERT_TRUE(module);

    // Through the dispatcher the module writes only its fields; the others
    // keep the caller's bytes, and a missing plug leaves everything.
    se2::PlugDescription description;
    // Filled with a pattern other than zero, so that a field the module left alone can be told
    // from one it set to 0.
    std::memset(&description, 0xCD, sizeof description);
    se2::PlugDescription untouched = description;
    ASSERT_EQ(module->Dispatch(se2::MODOP_GET_PIN_PROPERTIES, 2, 0,
                               reinterpret_cast<intptr_t>(&description), 0),
              1);
    EXPECT_EQ(description.datatype, se2::DT_FSAMPLE);
    EXPECT_STREQ(description.name, "In C");
    // Compared as bytes, since the field still holds the fill pattern and not a usable value.
    EXPECT_EQ(std::memcmp(&description.default_value, &untouched.default_value,
                          sizeof description.default_value),
              0);
    EXPECT_EQ(description.flags, untouched.flags);
    EXPECT_EQ(description.reserved_28, untouched.reserved_28);
    // Put back to the pattern first, so the comparison after the refused call covers the whole
    // record.
    description = untouched;
    EXPECT_EQ(module->Dispatch(se2::MODOP_GET_PIN_PROPERTIES, 8, 0,
                               reinterpret_cast<intptr_t>(&description), 0),
              0);
    EXPECT_EQ(std::memcmp(&description, &untouched, sizeof description), 0);

    // QueryPlugDescription clears the record first.
    ProbeAction query = {};
    // Same fill pattern as above but the opposite outcome: here the fields that the module does
    // not write must come back as null or 0, because the framework clears the record before
    // asking.
    query.pin = 7;
    std::memset(&query.description, 0xCD, sizeof query.description);
    query = Act(*module, PROBE_ACT_QUERY_PLUG, query);
    EXPECT_EQ(query.result, 1);
    EXPECT_EQ(query.description.variable, nullptr);
    EXPECT_EQ(query.description.datatype, se2::DT_FSAMPLE);
    EXPECT_EQ(query.description.default_value, nullptr);
    EXPECT_EQ(query.description.range_text, nullptr);
    EXPECT_EQ(query.description.flags, 0);
    EXPECT_EQ(query.description.reserved_28, 0);

    query.pin = -1;
    std::memset(&query.description, 0xCD, sizeof query.description);
    query = Act(*module, PROBE_ACT_QUERY_PLUG, query);
    EXPECT_EQ(query.result, 0);
    // The clearing happens even when there is no such plug: the answer is 0, and the record is all
    // zero instead of keeping the caller's pattern.
    const se2::PlugDescription zero = {};
    EXPECT_EQ(std::memcmp(&query.description, &zero, sizeof zero), 0);
}

// ---- Pins ----

struct BindingCase {
    const char *name;
    int32_t variant;
    // May be larger or smaller than the number of plugs; which pins beyond the list are bound then
    // depends on whether the last plug repeats.
    int32_t host_pins;
    int32_t bound;                      // pins 0 .. bound-1 are bound, the rest not
    std::vector<int32_t> buffers_asked; // HOSTOP_GET_PIN_BUFFER indices, in order
};

TEST_F(Framework2, OpenBindsPinsFromHostCountAndPlugList)
{
    // The framework asks for a buffer only for sample pins that use their own store. In
    // PROBE_EIGHT these are 2 and 7. With ten pins and a repeating plug 7, pins 8 and 9 are sample
    // pins too, which gives 2, 7, 8, 9. Where the repeating plug is a list, only 2 remains. With
    // five pins the opening never gets as far as 7.
    const BindingCase cases[] = {
        {"8 pins, 8 plugs", PROBE_EIGHT, 8, 8, {2, 7}},
        {"10 pins, no repeat", PROBE_EIGHT, 10, 8, {2, 7}},
        {"10 pins, samples repeat", PROBE_EIGHT_REPEAT_SAMPLES, 10, 10, {2, 7, 8, 9}},
        {"8 pins, samples repeat", PROBE_EIGHT_REPEAT_SAMPLES, 8, 8, {2, 7}},
        {"12 pins, list repeats", PROBE_EIGHT_REPEAT_LIST, 12, 12, {2}},
        {"5 pins, 8 plugs", PROBE_EIGHT, 5, 5, {2}},
        {"5 pins, repeat on plug 7", PROBE_EIGHT_REPEAT_SAMPLES, 5, 5, {2}},
        {"0 pins", PROBE_EIGHT, 0, 0, {}},
        {"3 pins, no plugs", PROBE_NO_PLUGS, 3, 0, {}},
    };
    for (const BindingCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto module = Opened(c.variant, c.host_pins);
        ASSERT_TRUE(module);
        // Taken before the plug list is read again, so that this reading cannot add to the log of
        // asked plugs.
        const ProbeReport report = Report(*module);
        const std::vector<PlugInfo> plugs = module->Plugs();
        ASSERT_EQ(report.pin_count, c.host_pins);

        std::vector<int32_t> asked_buffers;
        for (const HostRequestRecord &r : module->RequestsWith(se2::HOSTOP_GET_PIN_BUFFER))
            asked_buffers.push_back(r.index);
        EXPECT_EQ(asked_buffers, c.buffers_asked);
        // The plug list is asked once more, for the last plug bound from it.
        const int32_t from_list = std::min<int32_t>(c.host_pins, static_cast<int32_t>(plugs.size()));
        ASSERT_GT(report.asked_count, 0);
        // With 10 pins and 8 plugs the last plug asked for is 7, with 5 pins it is 4. With no
        // pins, or with no plugs, it is -1: the question is asked even when nothing was bound.
        EXPECT_EQ(report.asked[report.asked_count - 1], from_list - 1);

        for (int32_t i = 0; i < c.host_pins; ++i) {
            SCOPED_TRACE("pin " + std::to_string(i));
            const ProbePin &pin = report.pins[i];
            // Pins the host has but the plug list does not cover still exist in the array, only
            // without a binding or a variable.
            if (i >= c.bound) {
                EXPECT_EQ(pin.bound, 0);
                EXPECT_EQ(pin.variable, nullptr);
                continue;
            }
            EXPECT_EQ(pin.bound, 1);
            EXPECT_EQ(pin.plug_index, i);
            EXPECT_EQ(pin.state, se2::PIN_STATE_STATIC);
            const bool repeated = i >= static_cast<int32_t>(plugs.size());
            // plugs.back() is reached only for a bound pin past the end of the list. With an empty
            // list no pin is bound, so the loop has already gone on to the next one.
            const PlugInfo &plug = repeated ? plugs.back() : plugs[static_cast<size_t>(i)];
            EXPECT_EQ(pin.datatype, plug.datatype);
            // A repeated pin never takes over the variable of the last plug, even if that has one.
            // Several pins would otherwise write to the same place, so each holds its value in its
            // own store.
            if (!repeated && plug.variable != nullptr) {
                EXPECT_EQ(pin.variable, plug.variable);
                EXPECT_EQ(pin.uses_own_store, 0);
            } else {
                EXPECT_EQ(pin.uses_own_store, 1);
                // After opening, the own store of a sample pin holds the address the host gave for
                // its buffer, while that of another datatype is still 0.
                const uintptr_t expected =
                    plug.datatype == se2::DT_FSAMPLE
                        ? reinterpret_cast<uintptr_t>(module->Buffer(i))
                        : 0;
                EXPECT_EQ(pin.held, expected);
            }
        }
        // The framework writes none of the module's variables; only the host
        // wrote the sample plugs' buffer addresses.
        for (const PlugInfo &plug : plugs) {
            // The probe marks each variable with the sentinel plus its plug index, so a write by
            // the framework, or a mix-up between two variables, would show.
            if (plug.datatype != se2::DT_FSAMPLE && plug.variable != nullptr) {
                EXPECT_EQ(report.variables[plug.index],
                          PROBE_SENTINEL + static_cast<uintptr_t>(plug.index));
            }
        }
    }
}

TEST_F(Framework2, OwnStoreByDatatype)
{
    // Row i describes plug i in both variants. They have the same datatypes in the same order, but
    // PROBE_OWN_STORES offers no variables and PROBE_VARIABLES offers one for each plug.
    struct Expected {
        int32_t datatype;
        bool own_store; // without a variable
    };
    const Expected by_plug[] = {{se2::DT_LIST, true},      {se2::DT_FLAG, true},
                                {se2::DT_FSAMPLE, true},   {se2::DT_WORD, true},
                                {se2::DT_HOST_VALUE, false}, {2, false},
                                {3, false},                {99, false}};

    auto own = Opened(PROBE_OWN_STORES);
    ASSERT_TRUE(own);
    const ProbeReport own_report = Report(*own);
    auto with_variables = Opened(PROBE_VARIABLES);
    ASSERT_TRUE(with_variables);
    const ProbeReport variables_report = Report(*with_variables);
    const std::vector<PlugInfo> plugs = with_variables->Plugs();
    // Plug 2 is a sample plug, yet no buffer is asked for: when the plug has a variable, the
    // framework leaves it to the host to write the address there.
    EXPECT_TRUE(with_variables->RequestsWith(se2::HOSTOP_GET_PIN_BUFFER).empty());

    ASSERT_EQ(own_report.pin_count, 8);
    ASSERT_EQ(variables_report.pin_count, 8);
    for (int32_t i = 0; i < 8; ++i) {
        const Expected &e = by_plug[i];
        SCOPED_TRACE("datatype " + std::to_string(e.datatype));
        const bool samples = e.datatype == se2::DT_FSAMPLE;

        const ProbePin &pin = own_report.pins[i];
        EXPECT_EQ(pin.bound, 1);
        EXPECT_EQ(pin.datatype, e.datatype);
        EXPECT_EQ(pin.uses_own_store, e.own_store ? 1 : 0);
        // Datatypes without an own store leave the pin bound but with no variable at all, so code
        // that reads through the pin must expect null.
        if (e.own_store)
            EXPECT_EQ(pin.held, samples ? reinterpret_cast<uintptr_t>(own->Buffer(i)) : 0u);
        else
            EXPECT_EQ(pin.variable, nullptr);

        const ProbePin &bound = variables_report.pins[i];
        EXPECT_EQ(bound.datatype, e.datatype);
        EXPECT_EQ(bound.uses_own_store, 0);
        EXPECT_EQ(bound.variable, plugs[static_cast<size_t>(i)].variable);
        // The sample variable holds the buffer address the host put there. The others still hold
        // their sentinel, so binding has not written to them.
        EXPECT_EQ(bound.held, samples ? reinterpret_cast<uintptr_t>(with_variables->Buffer(i))
                                      : PROBE_SENTINEL + static_cast<uintptr_t>(i));
    }
    std::vector<int32_t> asked;
    for (const HostRequestRecord &r : own->RequestsWith(se2::HOSTOP_GET_PIN_BUFFER))
        asked.push_back(r.index);
    EXPECT_EQ(asked, std::vector<int32_t>{2});
}

TEST_F(Framework2, SecondOpenRebuildsThePins)
{
    // Shrinks from ten pins to six, so pins left over from the first opening would be noticed.
    auto module = Opened(PROBE_EIGHT_REPEAT_SAMPLES, 10);
    ASSERT_TRUE(module);
    ASSERT_EQ(Report(*module).pin_count, 10);
    module->SetPinCount(6);
    module->ClearRequests();
    EXPECT_EQ(module->Dispatch(se2::MODOP_OPEN, 0, 0, 0, 0), 0);
    const ProbeReport report = Report(*module);
    EXPECT_EQ(report.open_calls, 2);
    EXPECT_EQ(report.pin_count, 6);
    for (int32_t i = 0; i < 6; ++i)
        EXPECT_EQ(report.pins[i].bound, 1) << i;
    // Only pin 2 needs a buffer now. Pin 7 and the repeated pins 8 and 9 lie beyond the new count.
    EXPECT_EQ(module->RequestsWith(se2::HOSTOP_GET_PIN_BUFFER).size(), 1u);
}

TEST_F(Framework2, PinAtOnlyInsideTheArray)
{
    // Before opening there is no pin array. Asking for a pin must then end in the failed check and
    // the answer 0, not in a read through a null pointer.
    auto module = Create(PROBE_EIGHT);
    ASSERT_TRUE(module);
    testing::internal::CaptureStderr();
    EXPECT_EQ(OnPin(*module, PROBE_ACT_PIN_AT, 0).result, 0);
    EXPECT_TRUE(OneDiagnostic(testing::internal::GetCapturedStderr(), "SEModule_base",
                              "m_pins != 0"));

    module->Open();
    // The two ends of the array, the first index on either side of it, and the extremes of the
    // type, which would expose an index calculation that overflows before the check.
    const struct {
        int32_t index;
        bool inside;
    } cases[] = {{0, true}, {7, true}, {8, false}, {-1, false}, {INT32_MAX, false},
                 {INT32_MIN, false}};
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        const intptr_t found = OnPin(*module, PROBE_ACT_PIN_AT, c.index).result;
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(found, c.inside ? 1 : 0) << c.index;
        if (c.inside) {
            EXPECT_EQ(diagnostics, "") << c.index;
        } else {
            std::string junk;
            // Only the number of checks and the file are compared here, not the text of the
            // condition.
            const auto found_checks = ParseDiagnostics(diagnostics, &junk);
            ASSERT_EQ(found_checks.size(), 1u) << diagnostics;
            EXPECT_EQ(found_checks[0].file, "SEModule_base");
            EXPECT_EQ(junk, "");
        }
    }
}

TEST_F(Framework2, UnusablePinCountLeavesNoPins)
{
    std::vector<int32_t> counts = {-3, INT32_MIN};
    // Only a 32-bit address space refuses this at once; elsewhere the attempt
    // would be a real allocation of many gigabytes.
    if (sizeof(void *) == 4)
        counts.push_back(INT32_MAX);
    // A fresh host and module for each count, so no pins from an earlier opening can cover up a
    // wrong result.
    for (int32_t count : counts) {
        SCOPED_TRACE("pin count " + std::to_string(count));
        ManualHost host;
        host.pin_count = count;
        se2::HostModuleRecord *record =
            m_library->MakeModule(PROBE_EIGHT, 1, &ManualHost::Callback, &host);
        ASSERT_NE(record, nullptr);
        // Opening itself still succeeds; the module simply has no pins afterwards.
        EXPECT_EQ(record->dispatcher(record, se2::MODOP_OPEN, 0, 0, 0, 0.0f), 0);
        EXPECT_EQ(Report(record).pin_count, 0);

        // Pin 0 is outside an empty array. The stamp equals the host's clock, both 0, so the one
        // failed check that follows comes from the pin index and not from the time.
        se2::SeEvent status = Event(0, se2::EVENT_PIN_STATUS, se2::PIN_STATE_STREAMING, 0, 0);
        testing::internal::CaptureStderr();
        record->event_handler(record->object, &status);
        std::string junk;
        const auto checks = ParseDiagnostics(testing::internal::GetCapturedStderr(), &junk);
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].file, "SEModule_base");
        EXPECT_EQ(Report(record).state_change_count, 0);
        EXPECT_EQ(record->dispatcher(record, se2::MODOP_CLOSE, 0, 0, 0, 0.0f), 1);
    }
}

// ---- Events delivered by the host ----

TEST_F(Framework2, PinStatusEvents)
{
    // The state the module sees during the notification and the state that remains can differ.
    // PIN_STATE_ONE_CHANGE is seen once and then falls back to PIN_STATE_STATIC, whereas
    // PIN_STATE_STREAMING stays until another status arrives.
    const struct {
        int32_t pin;
        int32_t state;
        int32_t afterwards;
    } cases[] = {{3, se2::PIN_STATE_ONE_CHANGE, se2::PIN_STATE_STATIC},
                 {4, se2::PIN_STATE_STREAMING, se2::PIN_STATE_STREAMING},
                 {9, se2::PIN_STATE_ONE_CHANGE, se2::PIN_STATE_STATIC}, // a repeated pin
                 {0, se2::PIN_STATE_STATIC, se2::PIN_STATE_STATIC}};
    for (const auto &c : cases) {
        SCOPED_TRACE("pin " + std::to_string(c.pin) + " state " + std::to_string(c.state));
        auto module = Opened(PROBE_EIGHT_REPEAT_SAMPLES, 10);
        ASSERT_TRUE(module);
        // Must equal the stamp of the event below, or the time check would write to stderr.
        module->SetClock(30);
        testing::internal::CaptureStderr();
        module->DeliverEvent(Event(30, se2::EVENT_PIN_STATUS, c.state, 0, c.pin));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const ProbeReport report = Report(*module);
        ASSERT_EQ(report.state_change_count, 1);
        EXPECT_EQ(report.state_changes[0].pin, c.pin);
        EXPECT_EQ(report.state_changes[0].state_seen, c.state);
        EXPECT_EQ(report.state_changes[0].pin_at_matches, 1);
        EXPECT_EQ(report.pins[c.pin].state, c.afterwards);
    }
}

TEST_F(Framework2, PinStatusForAPinWithoutBindingOrOutsideTheArray)
{
    // Ten host pins against eight plugs that do not repeat: pin 9 is in the array but has no
    // binding, while 40 is outside the array. The first is accepted without a message, the second
    // fails a check.
    auto module = Opened(PROBE_EIGHT, 10);
    ASSERT_TRUE(module);
    testing::internal::CaptureStderr();
    module->DeliverEvent(Event(0, se2::EVENT_PIN_STATUS, se2::PIN_STATE_STREAMING, 0, 9));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Report(*module).pins[9].bound, 0);

    testing::internal::CaptureStderr();
    module->DeliverEvent(Event(0, se2::EVENT_PIN_STATUS, se2::PIN_STATE_STREAMING, 0, 40));
    std::string junk;
    const auto checks = ParseDiagnostics(testing::internal::GetCapturedStderr(), &junk);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].file, "SEModule_base");
    // Covers both events: the module hears neither of the pin without a binding nor of the one
    // outside the array.
    EXPECT_EQ(Report(*module).state_change_count, 0);
}

TEST_F(Framework2, OtherEventKindsAreIgnored)
{
    auto module = Opened(PROBE_EIGHT);
    ASSERT_TRUE(module);
    // The events carry the address of a real member operation, so if one of these kinds were
    // mistaken for a member call, the call would be counted below and not crash the test.
    const ProbeReport member = Report(*module);
    for (int32_t kind : {1, 3, 7, 20, 22, -1}) {
        testing::internal::CaptureStderr();
        module->DeliverEvent(Event(0, kind, 1, 2, static_cast<intptr_t>(member.member_call_a)));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << kind;
    }
    const ProbeReport report = Report(*module);
    EXPECT_EQ(report.state_change_count, 0);
    EXPECT_EQ(report.data_event_count, 0);
    EXPECT_EQ(report.member_call_count, 0);
    for (int32_t i = 0; i < report.pin_count; ++i)
        EXPECT_EQ(report.pins[i].state, se2::PIN_STATE_STATIC);
}

TEST_F(Framework2, DataEventPassesTheLowHalfSigned)
{
    // The framework passes the low 16 bits of param2 as a signed number. 0x12348765 has the low
    // half 0x8765, which is 34661; as a signed 16-bit value that is 34661 - 65536 = -30875. The
    // high half is dropped, so 0x10000 gives 0.
    const struct {
        int32_t param2;
        int32_t half;
    } cases[] = {{0x12348765, -30875}, {0x7FFF, 32767},     {0x00018000, -32768},
                 {-1, -1},             {0x10000, 0},        {0x5, 5}};
    auto module = Opened(PROBE_EIGHT);
    ASSERT_TRUE(module);
    module->SetClock(1234);
    for (const auto &c : cases)
        module->DeliverEvent(Event(1234, se2::EVENT_DATA, -123456789, c.param2));
    const ProbeReport report = Report(*module);
    // The later loop reads six logged entries, so a missing one has to stop the test here.
    ASSERT_EQ(report.data_event_count, 6);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(report.data_events[i].time_stamp, 1234u);
        EXPECT_EQ(report.data_events[i].word, -123456789);
        EXPECT_EQ(report.data_events[i].half, cases[i].half) << std::hex << cases[i].param2;
    }
}

TEST_F(Framework2, MemberCallEventCallsTheOperation)
{
    auto module = Opened(PROBE_EIGHT);
    ASSERT_TRUE(module);
    const ProbeReport before = Report(*module);
    module->SetClock(9);
    // The second operation is delivered first, so a framework that called them in a fixed order
    // and ignored ptr_param would fail.
    module->DeliverEvent(Event(9, se2::EVENT_MEMBER_CALL, 0, 0,
                               static_cast<intptr_t>(before.member_call_b)));
    module->DeliverEvent(Event(9, se2::EVENT_MEMBER_CALL, 0, 0,
                               static_cast<intptr_t>(before.member_call_a)));
    const ProbeReport report = Report(*module);
    ASSERT_EQ(report.member_call_count, 2);
    EXPECT_EQ(report.member_calls[0].which, 1);
    EXPECT_EQ(report.member_calls[1].which, 0);
    EXPECT_EQ(report.member_calls[0].clock, 9u);
}

// ---- Events the module schedules ----

// 100, 101, ... in the first pin's buffer, so a sample read shows its index.
void FillRamp(V2Instance &module)
{
    // Fills 64 samples, the length of the buffers the tests below process. A reading past them
    // would not follow the ramp.
    float *in_a = module.Buffer(0);
    for (int i = 0; i < 64; ++i)
        in_a[i] = 100.0f + static_cast<float>(i);
}

TEST_F(Framework2, ScheduledEventsComeBackAtTheirTimeWithTheBlockCut)
{
    auto module = Opened(PROBE_EIGHT);
    ASSERT_TRUE(module);
    FillRamp(*module);

    ProbeAction call = {};
    call.clock = 10;
    EXPECT_EQ(Act(*module, PROBE_ACT_SCHEDULE_CALL, call).result, 0);
    // Two events with the same stamp. The buffer is cut once at 20 and no empty piece is processed
    // between them.
    Schedule(*module, 20, se2::EVENT_DATA, 7, -2);
    Schedule(*module, 20, se2::EVENT_PIN_STATUS, se2::PIN_STATE_ONE_CHANGE, 0, 3);
    EXPECT_EQ(module->PendingEvents().size(), 3u);
    EXPECT_EQ(module->RequestsWith(se2::HOSTOP_ADD_EVENT).size(), 3u);

    module->Process(64);
    ProbeReport report = Report(*module);
    // Events at 10 and 20 cut the 64 samples into 0 to 10, 10 to 20 and 20 to 64, so the counts
    // are 10, 10 and 44. The block begins at clock 0, so start and clock are equal here.
    const ProbeProcessCall expected[] = {{0, 10, 0}, {10, 10, 10}, {20, 44, 20}};
    ASSERT_EQ(report.process_count, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(report.process_calls[i].start, expected[i].start) << i;
        EXPECT_EQ(report.process_calls[i].count, expected[i].count) << i;
        EXPECT_EQ(report.process_calls[i].clock, expected[i].clock) << i;
    }
    ASSERT_EQ(report.member_call_count, 1);
    EXPECT_EQ(report.member_calls[0].which, 0);
    EXPECT_EQ(report.member_calls[0].clock, 10u);
    // The call runs at clock 10 in a block that began at 0, so it reads index 10 of the ramp: 100
    // + 10.
    EXPECT_EQ(report.member_calls[0].sample0, 110.0f);
    ASSERT_EQ(report.data_event_count, 1);
    EXPECT_EQ(report.data_events[0].time_stamp, 20u);
    EXPECT_EQ(report.data_events[0].word, 7);
    EXPECT_EQ(report.data_events[0].half, -2);
    ASSERT_EQ(report.state_change_count, 1);
    EXPECT_EQ(report.state_changes[0].clock, 20u);
    EXPECT_EQ(report.state_changes[0].state_seen, se2::PIN_STATE_ONE_CHANGE);
    EXPECT_EQ(report.pins[3].state, se2::PIN_STATE_STATIC);
    // Delivered events leave the host's queue, so the next block does not see them again.
    EXPECT_TRUE(module->PendingEvents().empty());

    // In the next block CurrentSample counts from that block's start.
    call.clock = 70;
    call.value = 1;
    Act(*module, PROBE_ACT_SCHEDULE_CALL, call);
    module->Process(64);
    report = Report(*module);
    ASSERT_EQ(report.member_call_count, 2);
    EXPECT_EQ(report.member_calls[1].which, 1);
    EXPECT_EQ(report.member_calls[1].clock, 70u);
    // The second block starts at clock 64, so clock 70 is index 6 of the buffer, where the ramp
    // holds 106. The same event cuts the block after 6 samples, which the last two process calls
    // show.
    EXPECT_EQ(report.member_calls[1].sample0, 106.0f);
    ASSERT_EQ(report.process_count, 5);
    EXPECT_EQ(report.process_calls[3].count, 6);
    EXPECT_EQ(report.process_calls[4].start, 6);
}

// A host that calls for the rest of a buffer an earlier call began: the
// calls start where the earlier one stopped, the block starts at the
// buffer's first sample, and an event due inside still cuts the piece.
TEST_F(Framework2, TheRestOfABufferStartsWhereTheEarlierCallStopped)
{
    auto module = Opened(PROBE_EIGHT);
    ASSERT_TRUE(module);
    FillRamp(*module);
    // Moves the clock off zero, so that an index into the buffer and an absolute clock can no
    // longer be confused.
    module->Process(64); // clock 64
    ProbeAction call = {};
    call.clock = 64 + 30;
    Act(*module, PROBE_ACT_SCHEDULE_CALL, call);

    // One buffer of 64 samples in two calls of 20 and 44. Only the second contains the event at
    // index 30.
    module->ProcessFrom(0, 20);
    module->ProcessFrom(20, 44);
    const ProbeReport report = Report(*module);
    ASSERT_EQ(report.process_count, 4); // the whole buffer before, then three
    // The first call covers 0 to 20 at clock 64. The second starts at index 20 and clock 84, is
    // cut after 10 samples at clock 94, and goes on from index 30 for the remaining 34, which ends
    // at clock 128.
    const ProbeProcessCall expected[] = {{0, 20, 64}, {20, 10, 84}, {30, 34, 94}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(report.process_calls[1 + i].start, expected[i].start);
        EXPECT_EQ(report.process_calls[1 + i].count, expected[i].count);
        EXPECT_EQ(report.process_calls[1 + i].clock, expected[i].clock);
    }
    ASSERT_EQ(report.member_call_count, 1);
    EXPECT_EQ(report.member_calls[0].clock, 94u);
    EXPECT_EQ(report.member_calls[0].sample0, 130.0f) << "buffer index 30: counted from the block";
    EXPECT_EQ(module->Clock(), 128u);
}

// ---- Pin services ----

TEST_F(Framework2, PinServicesSpeakToTheHostAboutTheirPin)
{
    auto module = Create(PROBE_EIGHT);
    ASSERT_TRUE(module);
    // Set between creation and opening, which is why this test does not use Opened.
    module->SetConnected(3, false);
    module->Open();
    // Drops the requests made while opening, so the counts below cover the pin services only.
    module->ClearRequests();

    EXPECT_EQ(OnPin(*module, PROBE_ACT_IS_CONNECTED, 3).result, 0);
    EXPECT_EQ(OnPin(*module, PROBE_ACT_IS_CONNECTED, 0).result, 1);
    const auto connected = module->RequestsWith(se2::HOSTOP_IS_PIN_CONNECTED);
    ASSERT_EQ(connected.size(), 2u);
    EXPECT_EQ(connected[0].index, 3);
    EXPECT_EQ(connected[1].index, 0);
    // The question carries the pin as index and nothing else; the unused arguments are sent as 0.
    EXPECT_EQ(connected[0].value, 0);
    EXPECT_EQ(connected[0].ptr, 0);

    module->SetClock(100);
    testing::internal::CaptureStderr();
    // The stamp 77 lies before the clock of 100, and stderr still stays empty: unlike a timed
    // send, a status is passed on without comparing the time.
    OnPin(*module, PROBE_ACT_SEND_STATUS, 6, 77, se2::PIN_STATE_STREAMING); // no clock check
    OnPin(*module, PROBE_ACT_SEND_AT, 4, 105, -9);
    // A stamp equal to the clock is the earliest one a timed send accepts without a failed check.
    OnPin(*module, PROBE_ACT_SEND_AT, 4, 100, 12);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto status = module->RequestsWith(se2::HOSTOP_SET_PIN_STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].index, 6);
    EXPECT_EQ(status[0].value, se2::PIN_STATE_STREAMING);
    EXPECT_EQ(status[0].ptr, 77);
    EXPECT_EQ(module->AnnouncedState(6), se2::PIN_STATE_STREAMING);
    const auto sends = module->RequestsWith(se2::HOSTOP_TIMED_PIN_SEND);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].index, 4);
    EXPECT_EQ(sends[0].value, -9);
    // The send time travels in the pointer argument of the request, the value in the value
    // argument.
    EXPECT_EQ(sends[0].ptr, 105);
    EXPECT_EQ(sends[1].ptr, 100);
    for (const HostRequestRecord &r : module->Requests())
        EXPECT_EQ(r.opt, 0.0f);
}

TEST_F(Framework2, CurrentSampleReadsTheBufferAtTheClock)
{
    auto module = Opened(PROBE_EIGHT);
    ASSERT_TRUE(module);
    // Pin 2 finds its buffer through its own store and pin 1 through the module's variable. Both
    // ways have to lead to the same kind of reading.
    float *own_store_pin = module->Buffer(2);
    float *variable_pin = module->Buffer(1);
    for (int i = 0; i < 64; ++i) {
        own_store_pin[i] = 200.0f + static_cast<float>(i);
        variable_pin[i] = -static_cast<float>(i);
    }
    module->Process(32); // block start 0, clock now 32
    // The index is the clock minus the start of the block, 32 - 0, so the ramps give 200 + 32 and
    // -32. Each reading asks the host for the block start of its own pin, as the requests below
    // show.
    EXPECT_EQ(OnPin(*module, PROBE_ACT_CURRENT_SAMPLE, 2).sample, 232.0f);
    EXPECT_EQ(OnPin(*module, PROBE_ACT_CURRENT_SAMPLE, 1).sample, -32.0f);
    const auto starts = module->RequestsWith(se2::HOSTOP_GET_BLOCK_START_CLOCK);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].index, 2);
    EXPECT_EQ(starts[1].index, 1);

    // A pin of another datatype has no buffer to read: 0, after its failed check.
    ProbeAction list_pin = {};
    list_pin.pin = 3;
    // Any value but 0, so that the zero found afterwards must have been written by the action.
    list_pin.sample = 123.0f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Act(*module, PROBE_ACT_CURRENT_SAMPLE, list_pin).sample, 0.0f);
    // Ends the capture, which googletest requires before another one can start. The message itself
    // is compared in FailedChecksNameTheirConditionAndFile.
    testing::internal::GetCapturedStderr();
}

TEST_F(Framework2, SampleClockIsUnsigned)
{
    auto module = Opened(PROBE_EIGHT);
    ASSERT_TRUE(module);
    // As a signed 32-bit number this clock would be -16. The cast in the next line compares the
    // low 32 bits alone, so the test does not depend on the width of intptr_t.
    module->SetClock(0xFFFFFFF0u);
    EXPECT_EQ(static_cast<uint32_t>(Act(*module, PROBE_ACT_SAMPLE_CLOCK).result), 0xFFFFFFF0u);
    testing::internal::CaptureStderr();
    Schedule(*module, 0xFFFFFFF5u, se2::EVENT_DATA, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Past the wrap the stamp is a smaller number, so earlier by the rule.
    testing::internal::CaptureStderr();
    // A signed comparison would see 5 as later than -16 and stay silent, so the expected failed
    // check also shows that the stamps are compared as unsigned numbers.
    Schedule(*module, 5, se2::EVENT_DATA, 1);
    EXPECT_TRUE(OneDiagnostic(testing::internal::GetCapturedStderr(), "SEModule_base",
                              "p_time_stamp >= SampleClock()"));
}

// ---- Failed checks: exact condition, source file, and what goes on ----

struct DiagnosticCase {
    const char *file;
    const char *condition;
    // Runs while stderr is captured, on a freshly opened module, and should cause exactly one
    // failed check.
    std::function<void(V2Instance &)> trigger;
    // Runs after the capture with a report fetched after the trigger, and shows what the framework
    // did in spite of the failed check. An ASSERT inside it leaves only this function, so the
    // remaining cases still run.
    std::function<void(V2Instance &, const ProbeReport &)> goes_on;
};

TEST_F(Framework2, FailedChecksNameTheirConditionAndFile)
{
    // The checks report but do not stop: late events are carried out, and early stamps are handed
    // over or sent as they are. The sample read on a pin of another datatype is the exception and
    // gives up.
    const DiagnosticCase cases[] = {
        {"SEModule_base", "e->time_stamp == SampleClock()",
         [](V2Instance &m) {
             m.SetClock(50);
             m.DeliverEvent(Event(40, se2::EVENT_DATA, 3, 4));
         },
         [](V2Instance &, const ProbeReport &r) {
             ASSERT_EQ(r.data_event_count, 1); // carried out anyway
             EXPECT_EQ(r.data_events[0].time_stamp, 40u);
         }},
        {"SEModule_base", "p_time_stamp >= SampleClock()",
         [](V2Instance &m) {
             m.SetClock(100);
             Schedule(m, 99, se2::EVENT_DATA, 3);
         },
         [](V2Instance &m, const ProbeReport &) {
             ASSERT_EQ(m.PendingEvents().size(), 1u); // handed over anyway
             EXPECT_EQ(m.PendingEvents()[0].time_stamp, 99u);
         }},
        {"SEPin", "sampleclock >= m_module->SampleClock()",
         [](V2Instance &m) {
             m.SetClock(100);
             OnPin(m, PROBE_ACT_SEND_AT, 4, 99, 5);
         },
         [](V2Instance &m, const ProbeReport &) {
             const auto sends = m.RequestsWith(se2::HOSTOP_TIMED_PIN_SEND);
             ASSERT_EQ(sends.size(), 1u); // sent anyway
             EXPECT_EQ(sends[0].ptr, 99);
         }},
        {"SEPin", "m_datatype == DT_FSAMPLE",
         [](V2Instance &m) { OnPin(m, PROBE_ACT_CURRENT_SAMPLE, 3); },
         [](V2Instance &m, const ProbeReport &) {
             // The datatype is checked before the host is asked for the block start, so a refused
             // reading sends no request.
             EXPECT_TRUE(m.RequestsWith(se2::HOSTOP_GET_BLOCK_START_CLOCK).empty());
         }},
        {"SEModule_base", "false",
         [](V2Instance &m) { EXPECT_EQ(m.Dispatch(se2::MODOP_ADD_EVENT, 0, 0, 0, 0), 0); },
         [](V2Instance &m, const ProbeReport &) { EXPECT_TRUE(m.PendingEvents().empty()); }},
        {"SEModule_base", "false",
         [](V2Instance &m) {
             EXPECT_EQ(m.Dispatch(se2::MODOP_IS_EVENT_LIST_EMPTY, 0, 0, 0, 0), 0);
         },
         [](V2Instance &, const ProbeReport &) {}},
    };
    for (const DiagnosticCase &c : cases) {
        SCOPED_TRACE(c.condition);
        auto module = Opened(PROBE_EIGHT);
        ASSERT_TRUE(module);
        // Capturing starts only after the module is open, so the one message expected belongs to
        // the trigger.
        testing::internal::CaptureStderr();
        c.trigger(*module);
        EXPECT_TRUE(OneDiagnostic(testing::internal::GetCapturedStderr(), c.file, c.condition));
        c.goes_on(*module, Report(*module));
    }
}

// ---- No host callback ----

TEST_F(Framework2, WithoutCallbackEveryHostRequestAnswersZero)
{
    // A module made without a host callback must run on its own: the framework answers each host
    // request with 0 and does not call through a null pointer.
    V2Options options;
    options.with_callback = false;
    auto module = Create(PROBE_EIGHT, options);
    ASSERT_TRUE(module);
    // The module cannot learn of this clock without the callback, so any 500 turning up in the
    // report would mean that the host was reached after all.
    module->SetClock(500);
    module->Open();
    ProbeReport report = Report(*module);
    EXPECT_EQ(report.pin_count, 0);
    EXPECT_EQ(report.open_calls, 1);
    // With nobody to announce it to, the process function must still be written to the record,
    // since that is where a host calls it.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(module->Record()->process), report.probe_process);

    ProbeAction request = {};
    request.value = se2::HOSTOP_GET_PIN_COUNT;
    EXPECT_EQ(Act(*module, PROBE_ACT_HOST_REQUEST, request).result, 0);
    EXPECT_EQ(Act(*module, PROBE_ACT_SAMPLE_CLOCK).result, 0);
    testing::internal::CaptureStderr();
    // The module's clock reads 0 here, so a stamp of 0 is not in the past and passes the time
    // check.
    EXPECT_EQ(Schedule(*module, 0, se2::EVENT_DATA, 1).result, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(module->Requests().empty());
    EXPECT_TRUE(module->PendingEvents().empty());

    module->ProcessPiece(0, 16);
    report = Report(*module);
    ASSERT_EQ(report.process_count, 1);
    // 0 and not 500, for the same reason.
    EXPECT_EQ(report.process_calls[0].clock, 0u);
}

// ---- Entries under a misaligned stack (32-bit x86 only) ----

TEST_F(Framework2, EveryEntryWorksOnAMisalignedStack)
{
    // On other targets the test is skipped at run time, but its body is still compiled there.
    if (!StackSkewSupported())
        GTEST_SKIP() << "the stack can only be skewed on 32-bit x86";
    // Turns an address into one 32-bit argument word. Nothing is lost where the test runs, as
    // pointers have 32 bits there.
    auto word = [](const void *address) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
    };
    const void *get_properties = m_library->Library().Symbol("getModuleProperties");
    const void *make_module = m_library->Library().Symbol("makeModule");
    ASSERT_NE(get_properties, nullptr);
    ASSERT_NE(make_module, nullptr);

    // The three offsets that a stack kept to 4-byte steps can have from a 16-byte boundary, apart
    // from 0.
    for (int32_t skew : {4, 8, 12}) {
        SCOPED_TRACE("skew " + std::to_string(skew));

        se2::ModuleInfo info = {};
        // The arguments as they lie on the stack, one word each, in the order of the function's
        // parameters.
        const uint32_t info_words[] = {0, word(&info)};
        EXPECT_EQ(CallSkewed(get_properties, info_words, 2, skew), 1u);
        EXPECT_EQ(info.interface_version, se2::SE2_INTERFACE_VERSION);

        ManualHost host;
        const uint32_t make_words[] = {PROBE_EIGHT, 1,
                                       word(reinterpret_cast<const void *>(&ManualHost::Callback)),
                                       word(&host)};
        auto *made = reinterpret_cast<se2::HostModuleRecord *>(
            static_cast<uintptr_t>(CallSkewed(make_module, make_words, 4, skew)));
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(Report(made).misaligned, 0);
        made->dispatcher(made, se2::MODOP_CLOSE, 0, 0, 0, 0.0f);
        // The two exported functions run without a module instance, so their alignment is counted
        // for the library and read with a null record.
        const ProbeReport library = Report(nullptr);
        // Shows that the probe did measure something; without this, a count of zero misaligned
        // entries would prove nothing.
        EXPECT_GT(library.library_alignment_checks, 0);
        EXPECT_EQ(library.library_misaligned, 0);

        V2Options options;
        // From here on the instance makes its calls into the module with the stack skewed by this
        // amount.
        options.stack_skew = skew;
        auto module = Create(PROBE_EIGHT, options);
        ASSERT_TRUE(module);
        module->SetSampleRate(48000.0f);
        module->SetBlockSize(64);
        module->Open();
        module->Dispatch(se2::MODOP_RESUME, 0, 0, 0, 0);
        // An opcode the framework does not know, so the path that turns a request away is entered
        // with a skewed stack as well.
        module->Dispatch(13, 0, 0, 0, 0);
        ProbeAction call = {};
        call.clock = 10;
        Act(*module, PROBE_ACT_SCHEDULE_CALL, call);
        Schedule(*module, 20, se2::EVENT_DATA, 7, -2);
        Schedule(*module, 30, se2::EVENT_PIN_STATUS, se2::PIN_STATE_STREAMING, 0, 4);
        module->Process(64);
        // An event kind that is ignored, stamped 64 because that is the clock after the block, so
        // it passes the time check.
        module->DeliverEvent(Event(64, 7, 0, 0, 0));

        const ProbeReport report = Report(*module);
        EXPECT_EQ(report.sample_rate, 48000.0f);
        EXPECT_EQ(report.block_size, 64);
        EXPECT_EQ(report.resume_calls, 1);
        // The events at 10, 20 and 30 cut the 64 samples into four pieces.
        EXPECT_EQ(report.process_count, 4);
        EXPECT_EQ(report.member_call_count, 1);
        EXPECT_EQ(report.data_event_count, 1);
        EXPECT_EQ(report.data_events[0].half, -2);
        EXPECT_EQ(report.pins[4].state, se2::PIN_STATE_STREAMING);
        // construction, 13 dispatcher calls, 4 events, 4 process calls, 1 member call
        EXPECT_GE(report.alignment_checks, 20);
        EXPECT_EQ(report.misaligned, 0);
    }
}

} // namespace
