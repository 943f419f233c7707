#include <gtest/gtest.h>

#include "v2_host.h"

using namespace modhost;

TEST(LfoSmoke, LoadsAndRuns)
{
    std::string error;
    auto library = V2Library::Load(ExecutableDir() + "Module.sep", &error);
    ASSERT_TRUE(library) << error;
    auto lfo = V2Instance::Create(*library, {}, &error);
    ASSERT_TRUE(lfo) << error;
    lfo->SetSampleRate(44100.0f);
    lfo->SetBlockSize(64);
    lfo->Open();
    lfo->FillInput(3, 44.1f);
    lfo->FillInput(2, 0.0f);
    lfo->FillInput(1, 1.0f);
    lfo->SetListValue(5, 2);
    lfo->Process(64);
    const float *out = lfo->Buffer(6);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[49], 1.0f);
    EXPECT_EQ(out[50], -1.0f);
}
