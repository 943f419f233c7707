// The stand-in host for version-1 libraries: what it hands a module and what
// it makes of a module's answers, seen through the probe1 test module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "probe1_report.h"
#include "stack_skew.h"
#include "v1_host.h"

using namespace modhost;
using namespace probe1;

namespace {

// A failed load is recorded here with the loader's message but does not end the test, since
// gtest's fatal ASSERT macros cannot be used in a function that returns a value. Each caller
// therefore asserts the pointer itself before using it.
std::unique_ptr<V1Library> LoadProbe()
{
    std::string error;
    auto library = V1Library::Load(ExecutableDir() + "probe1.dll", &error);
    EXPECT_NE(library, nullptr) << error;
    return library;
}

// Finds the module's exported probe1Report by name and asks it for the report that belongs to this
// instance's record. The symbol is used unchecked, so the library must be the probe. The result
// refers to the module's own data and is not a copy.
const Probe1Report &ReportOf(const V1Library &library, V1Instance &instance)
{
    auto report = reinterpret_cast<Probe1ReportFn>(library.Library().Symbol("probe1Report"));
    return *report(instance.Record());
}

// The report is compared in 32-bit words, so on a 64-bit build only the lower half of an address
// counts: 0x00007FF612345678 becomes 0x12345678. On a 32-bit build nothing is lost.
uint32_t LowWord(const void *address)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
}

// Copies the log out of the report. The count is capped at the log's capacity, so a module that
// counted more changes than it could store does not make the copy run past the array.
std::vector<Probe1StateChange> StateChanges(const Probe1Report &r)
{
    return {r.state_changes, r.state_changes + std::min(r.state_change_count, int32_t{PROBE1_MAX_LOG})};
}

TEST(HostV1, RefusesFilesThatAreNoVersion1Library)
{
    const std::string text = ExecutableDir() + "host_v1_not_a_library.dll";
    // The temporary stream is destroyed at the end of this statement, so the text is written and
    // the file closed before Load opens it.
    std::ofstream(text) << "not a library";
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {ExecutableDir() + "none.dll", "none.dll"},
        {text, "host_v1_not_a_library.dll"},
        {ExecutableDir() + "probe2.sep", "is not a version-1 module library: it does not export main"},
    };
    // The checks in this loop are non-fatal, so one failing case neither hides the others nor
    // skips the removal of the file below.
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(V1Library::Load(c.path, &error), nullptr) << c.path;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    std::remove(text.c_str());
}

TEST(HostV1, PlugsShowWhatTheModuleLeftUnwritten)
{
    auto library = LoadProbe();
    ASSERT_NE(library, nullptr);
    std::string error;
    auto instance = V1Instance::Create(*library, V1Options{}, &error);
    ASSERT_NE(instance, nullptr) << error;
    // probe1 describes no module texts and writes no range texts.
    EXPECT_FALSE(instance->ModuleProperties());
    const std::vector<PlugInfo> plugs = instance->Plugs();
    // Fatal on a wrong count, because the plug constants index this vector below.
    ASSERT_EQ(plugs.size(), size_t{PROBE1_PLUG_COUNT});
    EXPECT_EQ(plugs[PROBE1_OUT].name, "Out");
    EXPECT_EQ(plugs[PROBE1_OUT].direction, se1::DIR_OUT);
    EXPECT_EQ(plugs[PROBE1_LIST].datatype, se1::DT_LIST);
    EXPECT_EQ(plugs[PROBE1_LIST].default_value, "0");
    for (const PlugInfo &plug : plugs)
        EXPECT_FALSE(plug.range_text) << plug.name;
}

TEST(HostV1, OpenHandsOverBuffersAndLeavesOtherVariablesToStatusEvents)
{
    auto library = LoadProbe();
    ASSERT_NE(library, nullptr);
    std::string error;
    auto instance = V1Instance::Create(*library, V1Options{}, &error);
    ASSERT_NE(instance, nullptr) << error;
    instance->SetBlockSize(64);
    // The 7 is there to be overwritten by Open: if the default were not applied, it would still
    // show in the last sample, index 63 of 64, checked below.
    instance->FillInput(PROBE1_IN, 7.0f);
    instance->Open();
    const Probe1Report &r = ReportOf(*library, *instance);
    EXPECT_EQ(r.block_size, 64);
    EXPECT_EQ(r.variables[PROBE1_IN], LowWord(instance->Buffer(PROBE1_IN)));
    EXPECT_EQ(r.variables[PROBE1_OUT], LowWord(instance->Buffer(PROBE1_OUT)));
    EXPECT_EQ(instance->Buffer(PROBE1_IN)[63], 0.0f) << "the input takes its default \"0\"";
    EXPECT_EQ(instance->BufferLength(), 64);
    // Each of these still holds the sentinel plus its own plug number, so a buffer address or a
    // neighbour's value in its place would show.
    for (int32_t plug : {PROBE1_LIST, PROBE1_FLAG, PROBE1_WORD, PROBE1_HOST_VALUE, PROBE1_LAST})
        EXPECT_EQ(r.variables[plug], PROBE1_SENTINEL + static_cast<uint32_t>(plug)) << plug;
}

TEST(HostV1, InitialStatusReachesEveryInputAtTheClockWithItsStateAndValue)
{
    auto library = LoadProbe();
    ASSERT_NE(library, nullptr);
    std::string error;
    auto instance = V1Instance::Create(*library, V1Options{}, &error);
    ASSERT_NE(instance, nullptr) << error;
    instance->Open();
    // A start other than zero shows that events carry the clock: they are stamped 100, and the 8
    // samples processed later bring it to 108.
    instance->Resume(100);
    instance->SetStreaming(PROBE1_IN, true);
    instance->SetStatusValue(PROBE1_WORD, -5);
    // State and value are set before this call, because the events it queues report them. They
    // stay queued until Process hands them over.
    instance->SendInitialStatus();
    EXPECT_FALSE(instance->IsEventListEmpty());
    instance->Process(8);
    EXPECT_TRUE(instance->IsEventListEmpty());
    EXPECT_EQ(instance->Clock(), 108u);

    const Probe1Report &r = ReportOf(*library, *instance);
    const std::vector<Probe1StateChange> changes = StateChanges(r);
    std::vector<int32_t> pins;
    for (const Probe1StateChange &change : changes) {
        pins.push_back(change.pin);
        EXPECT_EQ(change.clock, 100u) << change.pin;
        EXPECT_EQ(change.state_seen,
                  change.pin == PROBE1_IN ? se1::PIN_STATE_STREAMING : se1::PIN_STATE_STATIC)
            << change.pin;
    }
    // Every plug but the output, in plug order.
    EXPECT_EQ(pins, (std::vector<int32_t>{PROBE1_IN, PROBE1_LIST, PROBE1_FLAG, PROBE1_WORD,
                                          PROBE1_HOST_VALUE, PROBE1_LAST}));
    // The variable is an unsigned word, so -5 is seen as 4294967291.
    EXPECT_EQ(r.variables[PROBE1_WORD], static_cast<uint32_t>(-5));
    // Only the low 16 bits are compared for the list plug.
    EXPECT_EQ(r.variables[PROBE1_LIST] & 0xFFFFu, 0u);
    ASSERT_EQ(instance->DeliveredValues().size(), 1u);
    EXPECT_EQ(instance->DeliveredValues()[0].pin, PROBE1_HOST_VALUE);
    EXPECT_EQ(instance->DeliveredValues()[0].clock, 100u);
}

TEST(HostV1, TheModuleKeepsItsOwnCopyOfEachEvent)
{
    auto library = LoadProbe();
    ASSERT_NE(library, nullptr);
    std::string error;
    auto instance = V1Instance::Create(*library, V1Options{}, &error);
    ASSERT_NE(instance, nullptr) << error;
    instance->Open();
    // Both events address one plug within one 16-sample block. The module logs the variable as it
    // stood at each change, so 4242 at clock 3 must survive the 77 that follows at clock 5.
    instance->QueueStatus(PROBE1_WORD, se1::PIN_STATE_ONE_CHANGE, 4242, 3);
    instance->QueueStatus(PROBE1_WORD, se1::PIN_STATE_STATIC, 77, 5);
    instance->Process(16);
    const std::vector<Probe1StateChange> changes = StateChanges(ReportOf(*library, *instance));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].variable_seen, 4242u);
    EXPECT_EQ(changes[0].clock, 3u);
    EXPECT_EQ(changes[1].variable_seen, 77u);
    EXPECT_EQ(changes[1].clock, 5u);
}

TEST(HostV1, RequestsAreAnsweredAndRecordedWithTheClock)
{
    auto library = LoadProbe();
    ASSERT_NE(library, nullptr);
    std::string error;
    auto instance = V1Instance::Create(*library, V1Options{}, &error);
    ASSERT_NE(instance, nullptr) << error;
    // Set before Open, as the module asks for the count once and its report already shows 9 when
    // Open returns.
    instance->SetPinCount(9);
    instance->Open();
    EXPECT_EQ(ReportOf(*library, *instance).pin_count, 9);
    instance->Process(10);
    instance->Resume(500);
    const auto clocks = instance->RequestsWith(se1::HOSTOP_GET_SAMPLE_CLOCK);
    // Only a minimum is required, so the module may ask for the clock more often. The latest
    // request has to carry the 500 set by Resume, not the 10 reached by Process.
    ASSERT_GE(clocks.size(), 2u);
    EXPECT_EQ(clocks.back().clock, 500u);
    EXPECT_EQ(ReportOf(*library, *instance).sample_clock, 500u);
    EXPECT_EQ(instance->RequestsWith(se1::HOSTOP_GET_PIN_COUNT).size(), 1u);
    instance->ClearRequests();
    EXPECT_TRUE(instance->Requests().empty());

    // A request under a record the host does not know is answered 0.
    se1::HostModuleRecord stranger = {};
    // The magic is valid, so the answer 0 comes from the record being unknown and not from a
    // malformed one.
    stranger.magic = SE1_RECORD_MAGIC;
    se1::SE1HostCallback callback = V1Instance::HostCallback();
    EXPECT_EQ(callback(&stranger, se1::HOSTOP_GET_PIN_COUNT, 0, 0, 0, 0.0f), 0);
    EXPECT_EQ(callback(nullptr, se1::HOSTOP_GET_SAMPLE_CLOCK, 0, 0, 0, 0.0f), 0);
    // The same callback answers 500 for a live record, which shows that the zeros above are
    // refusals.
    EXPECT_EQ(callback(instance->Record(), se1::HOSTOP_GET_SAMPLE_CLOCK, 0, 0, 0, 0.0f), 500);
    // Kept from before Close so that the same pointer, answered with 500 a moment ago, can be
    // shown to get 0 once the instance is closed.
    se1::HostModuleRecord *gone = instance->Record();
    EXPECT_EQ(instance->Close(), 1);
    EXPECT_TRUE(instance->IsClosed());
    EXPECT_EQ(callback(gone, se1::HOSTOP_GET_SAMPLE_CLOCK, 0, 0, 0, 0.0f), 0);
}

// The host may answer a request from the instance it called last without
// looking it up; another instance's request, or one from a record that an
// instance closed since, must still reach its own instance.
TEST(HostV1, RequestsReachTheirOwnInstanceWhicheverWasCalledLast)
{
    auto library = LoadProbe();
    ASSERT_NE(library, nullptr);
    se1::SE1HostCallback callback = V1Instance::HostCallback();
    std::string error;
    auto first = V1Instance::Create(*library, V1Options{}, &error);
    ASSERT_NE(first, nullptr) << error;
    first->Open();
    first->Resume(100);
    for (int round = 0; round < 4; ++round) {
        auto other = V1Instance::Create(*library, V1Options{}, &error);
        ASSERT_NE(other, nullptr) << error;
        other->Open();
        other->Resume(200 + round);
        other->Process(4);
        first->Process(4);
        EXPECT_EQ(callback(other->Record(), se1::HOSTOP_GET_SAMPLE_CLOCK, 0, 0, 0, 0.0f),
                  204 + round);
        other->Process(4);
        EXPECT_EQ(callback(first->Record(), se1::HOSTOP_GET_SAMPLE_CLOCK, 0, 0, 0, 0.0f),
                  104 + 4 * round);
        se1::HostModuleRecord *gone = other->Record();
        other->Close();
        EXPECT_EQ(callback(gone, se1::HOSTOP_GET_SAMPLE_CLOCK, 0, 0, 0, 0.0f), 0);
    }
}

TEST(HostV1, EveryEntryRunsOnAMisalignedStack)
{
    auto library = LoadProbe();
    ASSERT_NE(library, nullptr);
    V1Options options;
    options.stack_skew = 4;
    std::string error;
    // Where the stack cannot be skewed, Create has to refuse the option with a message rather than
    // ignore it, and the test ends there.
    if (!StackSkewSupported()) {
        EXPECT_EQ(V1Instance::Create(*library, options, &error), nullptr);
        EXPECT_NE(error.find("32-bit x86"), std::string::npos) << error;
        return;
    }
    // These are the 4-byte steps between two 16-byte boundaries. Each skew gets a new instance, so
    // the counts start afresh: one open, one state change for every plug but the output, and a
    // clock of 32.
    for (int32_t skew : {4, 8, 12}) {
        options.stack_skew = skew;
        auto instance = V1Instance::Create(*library, options, &error);
        ASSERT_NE(instance, nullptr) << error;
        instance->Open();
        instance->SendInitialStatus();
        instance->Process(32);
        const Probe1Report &r = ReportOf(*library, *instance);
        EXPECT_EQ(r.open_calls, 1) << skew;
        EXPECT_EQ(r.state_change_count, PROBE1_PLUG_COUNT - 1) << skew;
        EXPECT_EQ(r.sample_clock, 32u) << skew;
    }
}

} // namespace
