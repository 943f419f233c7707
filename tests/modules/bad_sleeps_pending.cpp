// bad_sleeps_pending: a known-bad test module on the version-1 framework. It
// halves "In" into "Out", and while "In" does not stream it asks the host to
// let it sleep in every call, without looking whether events are still
// pending in its list: the host would never call it again to carry them out.
#include "bad_module1.h"

namespace {

class BadSleepsPending : public bad1::HalvingModule {
public:
    explicit BadSleepsPending(se1::SE1HostCallback callback)
        : HalvingModule(callback, "Bad sleeps pending", "Calvex test Bad sleeps pending")
    {
    }

    void PinStateChanged(se1::SEPin *pin) override
    {
        if (pin->PlugIndex() == 0)
            m_streaming = pin->State() == se1::PIN_STATE_STREAMING;
    }

private:
    void Halve(int32_t start, int32_t count) override
    {
        HalvingModule::Halve(start, count);
        if (!m_streaming) // the fault: no look at the event list
            HostRequest(se1::HOSTOP_SLEEP, 0, 0, 0, 0.0f);
    }

    bool m_streaming = false;
};

} // namespace

BAD_MODULE1_MAIN(BadSleepsPending)
