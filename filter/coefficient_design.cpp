// The scalar design and the control mappings. Built in the SSE2 kernel set
// alone (filter/CMakeLists.txt): one design at a time gains nothing from a
// wider set, and the design it instantiates must live in a set's namespace.
#include "coefficient_design.h"

#include "design_steps.h"
#include "filter_tables.h"

#include <cstdint>

namespace calvex {

bool DesignCoefficients(const FilterTables &tables, int32_t filter_type, const DesignRate &rate,
                        float frequency, float bandwidth, float gain, BiquadCoefficients *out)
{
    CALVEX_KERNEL_SET::Coefficients5<float> c;
    if (!CALVEX_KERNEL_SET::Design(tables, filter_type, rate, frequency, bandwidth, gain, &c))
        return false;
    *out = {c.a0, c.a1, c.a2, c.b1, c.b2};
    return true;
}

float VoltsPositionToHz(const FilterTables &tables, float position)
{
    return LookUpClampedIndex(tables.volts_to_hz_table, VOLTS_TO_HZ_TABLE_SIZE, position);
}

// u rounded in two steps gives the design of u rounded once (MapControls).
float VoltsToOctaves(float sample)
{
    const float u = sample * 10.0f + 1.0f;
    if (u > 0.0f)
        return 22.0f / u - 2.0f;
    return 20.0f;
}

float VoltsToDb(const FilterTables &tables, float sample)
{
    if (sample > 0.0f)
        return LookUpClampedIndex(tables.volts_to_db_table, VOLTS_TO_DB_TABLE_SIZE, sample * 1000.0f);
    return DB_FLOOR;
}

} // namespace calvex
