/*
 * A status event enters through ApplyStatus, which sets the state, has StoreValue write the value
 * in the width its datatype calls for, and then calls the module's PinStateChanged, so an override
 * already finds the new value. SendStatus goes the other way, to the host, through the module's
 * HostRequest. Until Bind supplies a module, neither gets that far.
 */
#include "SEPin.h"

#include <cstring>

#include "SEModule_base.h"

namespace se1 {

void SEPin::Bind(SEModule_base *module, int32_t index, int32_t datatype, void *variable)
{
    m_module = module;
    m_plug_index = index;
    m_datatype = datatype;
    m_variable = variable;
    m_state = PIN_STATE_STATIC;
}

void SEPin::ApplyStatus(int32_t state, int32_t value)
{
    m_state = state;
    if (m_module == nullptr)
        return;
    StoreValue(value);
    m_module->PinStateChanged(this);
    if (state == PIN_STATE_ONE_CHANGE)
        m_state = PIN_STATE_STATIC;
}

void SEPin::StoreValue(int32_t value)
{
    switch (m_datatype) {
    case DT_LIST: {
        // Only the low half: a list member may be a 16-bit variable.
        const auto index = static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
        // Exactly two bytes are copied: 0x1FFFF is stored as -1, and a wider variable keeps its
        // remaining bytes.
        if (m_variable != nullptr)
            std::memcpy(m_variable, &index, sizeof index);
        break;
    }
    case DT_HOST_VALUE:
        m_module->HostRequest(HOSTOP_DELIVER_PIN_VALUE, m_plug_index, value, 0, 0.0f);
        break;
    case DT_FLAG: {
        const uint8_t flag = value != 0 ? 1 : 0;
        if (m_variable != nullptr)
            std::memcpy(m_variable, &flag, sizeof flag);
        break;
    }
    case DT_WORD:
        if (m_variable != nullptr)
            std::memcpy(m_variable, &value, sizeof value);
        break;
    default:
        // DT_FSAMPLE and unknown datatypes: the host owns the variable.
        break;
    }
}

void SEPin::SendStatus(uint32_t clock, int32_t state)
{
    if (m_module == nullptr)
        return;
    m_module->HostRequest(HOSTOP_SET_PIN_STATUS, m_plug_index, state,
                          static_cast<intptr_t>(clock), 0.0f);
}

} // namespace se1
