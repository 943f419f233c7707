// "Calvex": one second-order recursive section with seven designed responses
// and a Custom one whose coefficients come from plugs. Centre frequency,
// bandwidth and gain arrive in Hz/octaves/dB or as 0-10 V control values,
// static or modulated; one dedicated loop runs for each combination of
// quality and parameter source.
#pragma once

#include <cstdint>

#include "SEModule_base.h"
#include "biquad_step.h"
#include "designed_run.h"
#include "filter_tables.h"

namespace calvex {

enum : int32_t {
    PLUG_INPUT = 0,
    PLUG_CENTER_FREQ = 1,
    PLUG_BANDWIDTH = 2,
    PLUG_GAIN = 3,
    PLUG_FILTER_TYPE = 4,
    PLUG_A0 = 5,
    PLUG_A1 = 6,
    PLUG_A2 = 7,
    PLUG_B1 = 8,
    PLUG_B2 = 9,
    PLUG_OUTPUT = 10,
    PLUG_INPUT_MODE = 11,
    PLUG_QUALITY = 12,
    PLUG_COUNT = 13
};

// "Input Mode" and "Quality" list positions.
enum : int32_t {
    INPUT_MODE_HZ = 0,
    INPUT_MODE_VOLTS = 1,
    QUALITY_ECONOMY = 0,
    QUALITY_FAST = 1
};

class Module : public se1::SEModule_base {
public:
    explicit Module(se1::SE1HostCallback callback);

    // [audio-thread] A due status event, inside a process call: announces
    // "  Output" to the host and installs the loop for the plugs' states and
    // settings. This instance's members only.
    void PinStateChanged(se1::SEPin *pin) override;
    // [loader-thread] Inside MODOP_CLOSE: stops counting as a reader of the
    // shared table sets; the last instance frees those not in force.
    ~Module() override;
    // [loader-thread] Masks every floating-point exception on this thread for
    // good, captures its control words and publishes the table set for them
    // and the rate: filled aside and made the one in force in one atomic
    // step, or nothing written when the set in force holds them already.
    // Other instances' process calls meanwhile keep the set they took.
    void Open() override;
    // [loader-thread] Static texts only.
    bool GetModuleProperties(se1::ModuleInfo *info) override;
    // [loader-thread] Static texts and this instance's variables only.
    bool GetPinProperties(int32_t index, se1::PlugDescription *properties) override;

    // The working loops, installed through m_process_function.
    // [audio-thread] Each runs inside ProcessBlock on this instance's buffers
    // and state; those that design take the table set in force once and read
    // only it, and load its control words into this thread's registers,
    // leaving its saved words in force. No lock, no allocation.
    virtual void ProcessEconomyHz(int32_t start, int32_t count);
    virtual void ProcessEconomyVolts(int32_t start, int32_t count);
    virtual void ProcessEconomyCustom(int32_t start, int32_t count);
    virtual void ProcessFastHz(int32_t start, int32_t count);
    virtual void ProcessFastVolts(int32_t start, int32_t count);
    virtual void ProcessFastCustom(int32_t start, int32_t count);

    // While no input streams: keeps the filter ringing out, then asks the
    // host to let the module sleep.
    void ProcessIdle(int32_t start, int32_t count);

    // Designs m_coefficients for m_filter_type from `tables`; Custom leaves
    // them alone.
    void CalcCoefficients(const FilterTables &tables, float frequency, float bandwidth, float gain);

private:
    bool IsStreaming(se1::SEPin *changed);
    void ForgetStaleValues(int32_t plug_index);
    ProcessFunction WorkingLoop() const;

    bool BuffersSet(bool custom) const;
    bool CoefficientsStale(int32_t k) const;
    bool ControlsAreNumbers(int32_t k) const;
    void RememberControls(int32_t k);
    void RedesignHz(const FilterTables &tables, int32_t k);
    void RedesignVolts(const FilterTables &tables, int32_t k, float frequency_position);
    void CopyCustomCoefficients(int32_t k);

    void RunHeldCoefficients(int32_t start, int32_t count);
    template <class Redesign>
    void RunFollowingControls(const FilterTables &tables, int32_t start, int32_t count, bool volts,
                              Redesign redesign);
    int32_t StaleRunLength(int32_t n, int32_t limit) const;
    bool ControlsDifferFromBefore(int32_t n) const;
#if CALVEX_HAVE_LANES
    int32_t RunStaleInLanes(const FilterTables &tables, bool volts, int32_t n, int32_t end,
                            BiquadHistory &h);
#endif
    template <class Redesign>
    void RunFollowingControlsSampleBySample(int32_t start, int32_t count, Redesign redesign);
    int32_t RunWhileCurrent(const BiquadCoefficients &coefficients, BiquadHistory &history,
                            int32_t n, int32_t end) const;
    int32_t RunWhileNotFinite(const BiquadCoefficients &coefficients, BiquadHistory &history,
                              int32_t n, int32_t end) const;
    bool OutputOverlapsControls(int32_t count) const;
    bool OutputOverlapsCustom(int32_t count) const;

    // Writes the history back, cleared if it is no longer finite.
    void StoreHistory(const BiquadHistory &history);

    float *m_input_buffer;
    float *m_freq_buffer;
    float m_prev_freq;
    float *m_bandwidth_buffer;
    float m_prev_bandwidth;
    float *m_gain_buffer;
    float m_prev_gain;
    float *m_output_buffer;
    float *m_a0_buffer;
    float *m_a1_buffer;
    float *m_a2_buffer;
    float *m_b1_buffer;
    float *m_b2_buffer;
    float m_half_sample_rate;
    // As the kernels take them: the loops copy both into locals and write
    // them back once.
    BiquadHistory m_history;
    BiquadCoefficients m_coefficients;
    float m_radians_per_hz;
    float m_sample_rate;
    int32_t m_filter_type;
    int32_t m_coef_filter_type;
    int32_t m_input_mode;
    int32_t m_quality;
    int32_t m_idle_countdown;
#if CALVEX_HAVE_LANES
    // The Fast loops' runs of designs in lanes, chosen at open for the
    // machine (AVX or SSE2, the same bits).
    DesignedRun m_designed_run = RunDesignedInLanes;
#endif
};

} // namespace calvex
