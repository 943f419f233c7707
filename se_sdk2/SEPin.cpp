/*
 * Links one plug of a module to the variable holding its value and turns pin operations into host
 * requests made through that module. Bind must come first, since it supplies the module and plug
 * index the other methods use; until then they do nothing or answer false or 0. State changes from
 * the host enter through ApplyStatus, while SendStatus and SendAt carry the module's own changes
 * out.
 */
#include "SEPin.h"

#include "SEModule_base.h"
#include "se2_check.h"

namespace se2 {

void SEPin::Bind(SEModule_base *module, int32_t index, int32_t datatype, void *variable)
{
    m_module = module;
    m_plug_index = index;
    m_datatype = datatype;
    m_variable = variable;
    m_state = PIN_STATE_STATIC;
    m_own_value.all = 0;
    if (variable != nullptr)
        return;

    switch (datatype) {
    case DT_LIST:
        m_own_value.list = 0;
        m_variable = &m_own_value;
        break;
    case DT_FLAG:
        m_own_value.flag = 0;
        m_variable = &m_own_value;
        break;
    case DT_FSAMPLE:
        m_own_value.buffer =
            reinterpret_cast<float *>(module->HostRequest(HOSTOP_GET_PIN_BUFFER, index, 0, 0, 0));
        m_variable = &m_own_value;
        break;
    case DT_WORD:
        m_own_value.word = 0;
        m_variable = &m_own_value;
        break;
    default:
        break;
    }
}

void SEPin::ApplyStatus(int32_t state)
{
    if (m_module == nullptr)
        return;
    // Stored before the call so that the module can read the new state from the pin inside
    // PinStateChanged.
    m_state = state;
    m_module->PinStateChanged(this);
    if (state == PIN_STATE_ONE_CHANGE)
        m_state = PIN_STATE_STATIC;
}

void SEPin::SendStatus(uint32_t clock, int32_t state)
{
    if (m_module == nullptr)
        return;
    m_module->HostRequest(HOSTOP_SET_PIN_STATUS, m_plug_index, state,
                          static_cast<intptr_t>(clock), 0);
}

void SEPin::SendAt(uint32_t sampleclock, int32_t value)
{
    if (m_module == nullptr)
        return;
    SE2_CHECK(sampleclock >= m_module->SampleClock());
    m_module->HostRequest(HOSTOP_TIMED_PIN_SEND, m_plug_index, value,
                          static_cast<intptr_t>(sampleclock), 0);
}

bool SEPin::IsConnected()
{
    if (m_module == nullptr)
        return false;
    return m_module->HostRequest(HOSTOP_IS_PIN_CONNECTED, m_plug_index, 0, 0, 0) != 0;
}

float SEPin::CurrentSample()
{
    if (!SE2_CHECK(m_datatype == DT_FSAMPLE) || m_module == nullptr || m_variable == nullptr)
        return 0.0f;
    const uint32_t start = static_cast<uint32_t>(
        m_module->HostRequest(HOSTOP_GET_BLOCK_START_CLOCK, m_plug_index, 0, 0, 0));
    const uint32_t now = m_module->SampleClock();
    // The variable holds the buffer's address, not samples, so it is dereferenced once to reach
    // the buffer.
    const float *buffer = *static_cast<float *const *>(m_variable);
    if (buffer == nullptr)
        return 0.0f;
    // Element 0 belongs to the start clock: with start 4096 and now 4100 this reads element 4.
    return buffer[now - start];
}

} // namespace se2
