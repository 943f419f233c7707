// bad_events: a known-bad test module on the version-1 framework. It halves "In" into "Out", and
// it reads its own copy of a status event's plug value by the event's pin index, unchecked: a pin
// it does not have reads far outside the copy.
#include "bad_module1.h"

namespace {

class BadEvents : public bad1::HalvingModule {
public:
    explicit BadEvents(se1::SE1HostCallback callback)
        : HalvingModule(callback, "Bad events", "Calvex test Bad events")
    {
    }

    void CarryOutEvent(se1::SeEvent *e) override
    {
        if (e != nullptr && e->event_kind == se1::EVENT_PIN_STATUS)
            m_last_value = m_values[e->ptr_param]; // the fault: no check of the index
        SEModule_base::CarryOutEvent(e);
    }

private:
    int32_t m_values[2] = {};
    volatile int32_t m_last_value = 0;
};

} // namespace

BAD_MODULE1_MAIN(BadEvents)
