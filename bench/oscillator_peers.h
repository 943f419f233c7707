// The oscillator's peers: its per-sample steps written plainly, one sample at
// a time, and the part of them that one sample hands to the next. Plain C++,
// shared by the benchmarks, the timing program and the test that holds the
// plain loop to the module's outputs bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

// What the plain loop carries from call to call, and what it reads of the
// sample rate. -1 in `period` and `position` while idle, as after open.
struct PlainOscillator {
    int32_t samples_per_second = 0;
    int32_t table_length = 0;
    std::vector<float> sine_table; // empty where the module has none either
    int32_t period = -1;
    int32_t position = -1;
};

// The state right after the module's open at `sample_rate` (a positive rate
// the module accepts): the sample rate's whole part and a sine table with the
// module's entries.
PlainOscillator OpenPlainOscillator(float sample_rate);

// Buffers of one call, from its first sample on.
struct OscillatorBuffers {
    const float *in;
    const float *depth;
    const float *offset;
    const float *freq;
    const float *phase;
    float *out;
};

// `count` samples, each by the steps as they read: `%` for the remainders,
// the sine index as a 64-bit integer division, the cycle length and the
// rescale divided out at every sample. Nothing is cached between samples.
// `wave` and `freq_scale` are the choices of the call.
void PlainLoop(PlainOscillator &osc, int16_t wave, int16_t freq_scale, const OscillatorBuffers &b,
               int32_t count);

// The cycle length a running "Freq" sample gives (held at one sample at
// least); 0 for one that idles.
int32_t PlainCycleLength(int32_t samples_per_second, float freq_sample, int16_t freq_scale);

// The carried chain alone under cycle lengths given ahead (each at least 1):
// the counter, the rescale when the length changes, the remainder. Writes the
// position of every sample. The remainder is a compare: the position never
// passes one cycle here.
struct PositionChainState {
    int32_t period = -1;
    int32_t position = -1;
};
void PositionChain(PositionChainState &state, const int32_t *cycle_lengths, int32_t *positions,
                   int32_t count);

} // namespace bench
