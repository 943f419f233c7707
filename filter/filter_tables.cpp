#include "filter_tables.h"

#include <cmath>
#include <cstdint>

namespace calvex {

const float SIN_TABLE_RES = 100.0f;
const float SINH_TABLE_RES = 10.0f;
const float PI = 3.1415927f;

// Worked out from the fixed constants when the library loads, so that they
// carry exactly the float roundings of those expressions.
const float SINH_ARG_MAX = static_cast<float>(SINH_TABLE_SIZE) / SINH_TABLE_RES - 2.0f;
const float TWO_PI = PI * 2.0f;
const float COS_INDEX_OFFSET = PI * 0.5f * SIN_TABLE_RES;
const float LN2_HALF = static_cast<float>(std::log(2.0) * 0.5);

namespace {

constexpr float DB_FLOOR = -40.0f;

// One volt per octave, 5000 entries per ten volts below index 5000 and 440 Hz
// at 5 volts; nothing reaches half the sample rate.
void FillVoltsToHz(float half_sample_rate, float *volts_to_hz_table) {
    const float limit = static_cast<float>(0.99 * static_cast<double>(half_sample_rate));
    for (int32_t i = 0; i < VOLTS_TO_HZ_TABLE_SIZE; ++i) {
        const double exponent = (i - 5000) * 0.002 - 5.0;
        const float hz = static_cast<float>(440.0 * std::pow(2.0, exponent));
        volts_to_hz_table[i] = (limit > hz) ? hz : limit;
    }
}

// 100 x log10(volts / 5): 5 volts is 0 dB; nothing below the floor.
void FillVoltsToDb(float *volts_to_db_table) {
    volts_to_db_table[0] = DB_FLOOR;
    for (int32_t i = 1; i < VOLTS_TO_DB_TABLE_SIZE; ++i) {
        const float db = static_cast<float>(std::log10(i * 0.002) * 20.0 * 5.0);
        volts_to_db_table[i] = (db > DB_FLOOR) ? db : DB_FLOOR;
    }
}

void FillSin(float *sin_table) {
    for (int32_t i = 0; i < SIN_TABLE_SIZE; ++i) {
        sin_table[i] = static_cast<float>(std::sin(i / 100.0));
    }
}

void FillSinh(float *sinh_table) {
    for (int32_t i = 0; i < SINH_TABLE_SIZE; ++i) {
        sinh_table[i] = static_cast<float>(std::sinh(i / 10.0));
    }
}

void FillPow10(float *pow10_table) {
    for (int32_t i = 0; i < POW10_TABLE_SIZE; ++i) {
        pow10_table[i] = static_cast<float>(std::pow(10.0, (i - 400) * 0.0025));
    }
}

float Interpolate(const float *table, int32_t index, float fraction) {
    const float low = table[index];
    return low + (table[index + 1] - low) * fraction;
}

int32_t ClampIndex(int32_t index, int32_t size) {
    if (index < 0) {
        return 0;
    }
    return index > size - 2 ? size - 2 : index;
}

} // namespace

void FillTables(float half_sample_rate, FilterTables *tables) {
    FillVoltsToHz(half_sample_rate, tables->volts_to_hz_table);
    FillVoltsToDb(tables->volts_to_db_table);
    FillSin(tables->sin_table);
    FillSinh(tables->sinh_table);
    FillPow10(tables->pow10_table);
}

TablePosition PositionOf(float u) {
    // Every float from 2^31 up (and from below -2^31 down) is an integer, so
    // only the index can overflow there; the fraction is 0 by definition.
    constexpr float INDEX_LIMIT = 2147483648.0f;
    if (std::isnan(u)) {
        return {0, u};
    }
    if (u >= INDEX_LIMIT) {
        return {INT32_MAX, 0.0f};
    }
    if (u < -INDEX_LIMIT) {
        return {INT32_MIN, 0.0f};
    }
    const auto index = static_cast<int32_t>(std::lrintf(u));
    return {index, u - static_cast<float>(index)};
}

float LookUp(const float *table, int32_t size, float u) {
    const auto last = static_cast<float>(size - 1);
    if (u > last) {
        u = last;
    } else if (u < 0.0f) {
        u = 0.0f;
    }
    const TablePosition position = PositionOf(u);
    const int32_t index = ClampIndex(position.index, size);
    return Interpolate(table, index, u - static_cast<float>(index));
}

float LookUpClampedIndex(const float *table, int32_t size, float u) {
    const TablePosition position = PositionOf(u);
    return Interpolate(table, ClampIndex(position.index, size), position.fraction);
}

} // namespace calvex
