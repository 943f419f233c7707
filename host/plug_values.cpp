/*
 * Chooses the instance's setter by the datatype the value carries, not the plug's own; the plug
 * supplies only its index.
 */
#include "plug_values.h"

namespace modhost {

void ApplyPlugValue(V2Instance &instance, const PlugInfo &plug, const PlugValue &value)
{
    switch (value.datatype) {
    case se2::DT_FSAMPLE:
        instance.FillInput(plug.index, value.sample);
        break;
    case se2::DT_LIST:
        instance.SetListValue(plug.index, static_cast<int16_t>(value.integer));
        break;
    case se2::DT_WORD:
        instance.SetWordValue(plug.index, value.integer);
        break;
    case se2::DT_FLAG:
        instance.SetFlagValue(plug.index, value.integer != 0);
        break;
    // A value of another datatype writes nothing and reports nothing.
    default:
        break;
    }
}

} // namespace modhost
