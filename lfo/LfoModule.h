// "Undulo": a sine, triangle or square oscillator whose frequency and phase
// are read at every sample, so it also serves for FM and PM.
#pragma once

#include <cstdint>

#include "../se_sdk2/SEModule_base.h"
#include "lfo_kernels.h"
#include "shared_sine_table.h"

namespace lfo {

enum : int32_t {
    PLUG_IN = 0,
    PLUG_DEPTH = 1,
    PLUG_OFFSET = 2,
    PLUG_FREQ = 3,
    PLUG_PHASE = 4,
    PLUG_WAVE = 5,
    PLUG_OUT = 6,
    PLUG_FREQ_SCALE = 7,
    PLUG_COUNT = 8
};

class LfoModule : public se2::SEModule_base {
public:
    LfoModule(se2::SE2HostCallback callback, void *host_handle);

    // [loader-thread] Shares the sine table for the rate (the process-wide
    // registry, under its short spin lock; the first holder of a length fills
    // it outside the lock), resets the oscillator, installs LfoProcess and
    // announces "Out" streaming. Other instances' process calls meanwhile
    // read their own tables, which no open changes.
    void Open() override;
    // [loader-thread] Lets go of the table; the last holder of that length
    // frees it, while no other instance can still be reading it.
    void Close() override;
    // [loader-thread] Static texts and this instance's variables only.
    bool GetPinProperties(int32_t index, se2::PlugDescription *properties) override;

private:
    // [audio-thread] The process entry: this instance's buffers, state and
    // caches, and its held table read-only; no lock, no allocation.
    SE2_HOST_ENTRY static void SE2_CALL LfoProcess(void *object, int32_t start, int32_t count);
    void Process(int32_t start, int32_t count);
    void ShareSineTable();

    // Written by the host: buffer addresses and choices.
    float *m_in = nullptr;
    float *m_depth = nullptr;
    float *m_offset = nullptr;
    float *m_freq = nullptr;
    float *m_phase = nullptr;
    float *m_out = nullptr;
    int16_t m_wave = 0;
    int16_t m_freq_scale = 0;

    // Oscillator state: -1 while idle.
    int32_t m_period = -1;
    int32_t m_position = -1;
    // The last cycle length and phase offset worked out, kept across calls
    // while the samples' bits and the floating-point mode repeat: a call
    // that starts on the frequency and phase the last one ended on makes no
    // division for them.
    FrequencyCache m_frequency;
    PhaseCache m_phase_offset;

    int32_t m_samples_per_second = 0;
    int32_t m_table_length = 0;
    // Shared with every instance whose table has the same length; process
    // calls read it through this instance's own pointer.
    SineTableHold m_sine_table;
};

} // namespace lfo
