// One host pin of a version-2 module: ties the pin to a module variable (or
// to a store of its own) and speaks to the host about that pin.
#pragma once

#include <cstdint>

#include "se2_abi.h"

namespace se2 {

class SEModule_base;

class SEPin {
public:
    SEPin() = default;
    // [loader-thread] With the module's pin array: at a second open, which
    // replaces it, or when the instance is destroyed in MODOP_CLOSE.
    virtual ~SEPin() = default;
    SEPin(const SEPin &) = delete;
    SEPin &operator=(const SEPin &) = delete;

    // Ties the pin to its plug. With no variable the pin keeps its own store
    // by datatype; a DT_FSAMPLE pin then asks the host for its buffer.
    void Bind(SEModule_base *module, int32_t index, int32_t datatype, void *variable);

    // Sets the state and tells the module; a one-off change falls back to
    // static once the module has seen it. An unbound pin ignores it.
    void ApplyStatus(int32_t state);

    void SendStatus(uint32_t clock, int32_t state);
    // Precondition: sampleclock is not earlier than the module's clock.
    void SendAt(uint32_t sampleclock, int32_t value);
    bool IsConnected();
    // The pin's sample at the current clock. Only for DT_FSAMPLE pins; any
    // other pin, or one with no buffer, yields 0.
    float CurrentSample();

    SEModule_base *Module() const { return m_module; }
    bool IsBound() const { return m_module != nullptr; }
    int32_t PlugIndex() const { return m_plug_index; }
    int32_t State() const { return m_state; }
    int32_t Datatype() const { return m_datatype; }
    // The variable the pin refers to: the plug's, the pin's own store, or null.
    void *Variable() const { return m_variable; }
    bool UsesOwnStore() const { return m_variable == &m_own_value; }

private:
    // The pin's own store, used by datatype when the plug names no variable.
    union OwnValue {
        int16_t list;
        uint8_t flag;
        int32_t word;
        float *buffer;
        uintptr_t all;
    };

    void *m_variable = nullptr;
    SEModule_base *m_module = nullptr;
    int32_t m_plug_index = -1;
    int32_t m_state = PIN_STATE_STATIC;
    int32_t m_datatype = -1;
    OwnValue m_own_value = {};
};

} // namespace se2
