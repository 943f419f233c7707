// One host pin of a version-1 module: ties the pin to the module variable its
// plug names, stores the values that status events bring, and announces the
// pin's state to the host.
#pragma once

#include <cstdint>

#include "se1_abi.h"

namespace se1 {

class SEModule_base;

class SEPin {
public:
    SEPin() = default;
    // [loader-thread] With the module's pin array: at a second open, which
    // replaces it, or when the instance is destroyed in MODOP_CLOSE.
    virtual ~SEPin() = default;
    SEPin(const SEPin &) = delete;
    SEPin &operator=(const SEPin &) = delete;

    // Ties the pin to its plug; the state becomes static.
    void Bind(SEModule_base *module, int32_t index, int32_t datatype, void *variable);

    // A due status event: sets the state, stores the value by datatype, tells
    // the module, and lets a one-off change fall back to static. An unbound
    // pin (one the module has no plug for) keeps the state only.
    void ApplyStatus(int32_t state, int32_t value);

    // Tells the host the pin's state from `clock` on; the pin's own state stays.
    void SendStatus(uint32_t clock, int32_t state);

    SEModule_base *Module() const { return m_module; }
    int32_t PlugIndex() const { return m_plug_index; }
    int32_t State() const { return m_state; }
    int32_t Datatype() const { return m_datatype; }
    void *Variable() const { return m_variable; }

private:
    void StoreValue(int32_t value);

    void *m_variable = nullptr;
    SEModule_base *m_module = nullptr;
    int32_t m_plug_index = -1;
    int32_t m_state = PIN_STATE_STATIC;
    int32_t m_datatype = -1;
};

} // namespace se1
