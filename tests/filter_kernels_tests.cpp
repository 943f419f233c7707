// The filter's record-free kernels: the shared tables and constants, the
// interpolating look-ups, the coefficient design and the volts mappings.
#include "coefficient_design.h"
#include "cookbook_reference.h"
#include "designed_run.h"
#include "filter_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

using namespace calvex;

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The tables the kernels read here: this program's own set, filled as an open
// fills the shared one.
FilterTables tables;

// Sets a rounding direction for one scope and restores round-to-nearest, the
// default every other test expects.
class Rounding {
public:
    explicit Rounding(int mode) { std::fesetround(mode); }
    ~Rounding() { std::fesetround(FE_TONEAREST); }
    Rounding(const Rounding &) = delete;
    Rounding &operator=(const Rounding &) = delete;
};

// The design loops run truncating; open's one design runs to nearest.
const int ROUNDINGS[] = {FE_TOWARDZERO, FE_TONEAREST};
const char *RoundingName(int mode) { return mode == FE_TOWARDZERO ? "toward zero" : "to nearest"; }

DesignRate RateOf(float sample_rate) { return {sample_rate * 0.5f, TWO_PI / sample_rate}; }

class FilterKernels : public ::testing::Test {
protected:
    void SetUp() override {
        std::fesetround(FE_TONEAREST);
        FillTables(22050.0f, &tables);
    }
    void TearDown() override { std::fesetround(FE_TONEAREST); }
};

uint32_t BitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool SameBits(const BiquadCoefficients &x, const BiquadCoefficients &y) {
    return BitsOf(x.a0) == BitsOf(y.a0) && BitsOf(x.a1) == BitsOf(y.a1) &&
           BitsOf(x.a2) == BitsOf(y.a2) && BitsOf(x.b1) == BitsOf(y.b1) &&
           BitsOf(x.b2) == BitsOf(y.b2);
}

BiquadCoefficients Design(int32_t type, float sample_rate, float hz, float octaves, float db) {
    BiquadCoefficients out;
    EXPECT_TRUE(DesignCoefficients(tables, type, RateOf(sample_rate), hz, octaves, db, &out));
    return out;
}

cookbook::Coefficients AsReference(const BiquadCoefficients &c) { return {c.a0, c.a1, c.a2, c.b1, c.b2}; }

// ---------------------------------------------------------------- constants

TEST_F(FilterKernels, ConstantsHoldTheirFloatRoundings) {
    EXPECT_EQ(SIN_TABLE_RES, 100.0f);
    EXPECT_EQ(SINH_TABLE_RES, 10.0f);
    EXPECT_EQ(PI, 3.14159274f);
    EXPECT_EQ(SINH_ARG_MAX, 85.0f);
    EXPECT_EQ(TWO_PI, 6.28318548f);
    EXPECT_EQ(COS_INDEX_OFFSET, 157.079636f);
    EXPECT_EQ(LN2_HALF, 0.346573591f);
}

// ------------------------------------------------------------------- tables

TEST_F(FilterKernels, VoltsToHzTableAt44100) {
    EXPECT_EQ(tables.volts_to_hz_table[0], static_cast<float>(440.0 * std::pow(2.0, -15.0)));
    EXPECT_EQ(tables.volts_to_hz_table[5000], 13.75f);
    EXPECT_EQ(tables.volts_to_hz_table[7500], 440.0f);
    EXPECT_EQ(tables.volts_to_hz_table[10000], 14080.0f);
    EXPECT_NEAR(tables.volts_to_hz_table[10316], 21819.94f, 0.01f);
    for (int32_t i = 10317; i < VOLTS_TO_HZ_TABLE_SIZE; ++i) {
        ASSERT_EQ(tables.volts_to_hz_table[i], 21829.5f) << "entry " << i;
    }
}

TEST_F(FilterKernels, VoltsToHzLimitFollowsTheOpeningRate) {
    FillTables(11025.0f, &tables);
    EXPECT_EQ(tables.volts_to_hz_table[10000], 10914.75f);
    EXPECT_EQ(tables.volts_to_hz_table[10999], 10914.75f);
    EXPECT_EQ(tables.volts_to_hz_table[7500], 440.0f);
}

TEST_F(FilterKernels, VoltsToDbTable) {
    for (int32_t i = 0; i < 200; ++i) {
        ASSERT_EQ(tables.volts_to_db_table[i], -40.0f) << "entry " << i;
    }
    EXPECT_NEAR(tables.volts_to_db_table[200], -39.794f, 0.0005f);
    EXPECT_GT(tables.volts_to_db_table[200], -40.0f);
    EXPECT_EQ(tables.volts_to_db_table[500], 0.0f);
    EXPECT_NEAR(tables.volts_to_db_table[999], 30.0595f, 0.00005f);
}

TEST_F(FilterKernels, SinSinhAndPow10Tables) {
    EXPECT_NEAR(tables.sin_table[157], 0.9999997f, 1e-7f);
    EXPECT_NEAR(tables.sin_table[470], -0.99992f, 1e-5f);
    // The two entries past 4.70 that keep the cosine up to pi inside.
    EXPECT_EQ(tables.sin_table[471], static_cast<float>(std::sin(4.71)));
    EXPECT_EQ(tables.sin_table[472], static_cast<float>(std::sin(4.72)));
    EXPECT_NEAR(tables.sinh_table[850] / 4.1115e36f, 1.0f, 1e-4f);
    EXPECT_NEAR(tables.sinh_table[869] / 2.7489e37f, 1.0f, 1e-4f);
    EXPECT_TRUE(std::isfinite(tables.sinh_table[869]));
    EXPECT_EQ(tables.pow10_table[0], 0.1f);
    EXPECT_EQ(tables.pow10_table[400], 1.0f);
    EXPECT_NEAR(tables.pow10_table[799], 9.9426f, 0.00005f);
}

uint32_t Fnv1a(uint32_t hash, const float *table, int32_t size) {
    for (int32_t i = 0; i < size; ++i) {
        const uint32_t bits = BitsOf(table[i]);
        for (int shift = 0; shift < 32; shift += 8) {
            hash = (hash ^ ((bits >> shift) & 0xFFu)) * 16777619u;
        }
    }
    return hash;
}

// Every build (native and the 32-bit Windows one with its own libm) must
// produce the very same tables, bit for bit.
TEST_F(FilterKernels, TablesAreTheSameInEveryBuild) {
    struct Expected {
        const char *name;
        const float *table;
        int32_t size;
        uint32_t checksum;
    };
    const Expected every_table[] = {
        {"volts_to_hz_table", tables.volts_to_hz_table, VOLTS_TO_HZ_TABLE_SIZE, 0x2E243391u},
        {"volts_to_db_table", tables.volts_to_db_table, VOLTS_TO_DB_TABLE_SIZE, 0xF3C6BB65u},
        {"sin_table", tables.sin_table, SIN_TABLE_SIZE, 0xF8E67F97u},
        {"sinh_table", tables.sinh_table, SINH_TABLE_SIZE, 0x5B2BCF76u},
        {"pow10_table", tables.pow10_table, POW10_TABLE_SIZE, 0xCA47B1CEu},
    };
    for (const Expected &t : every_table) {
        const uint32_t checksum = Fnv1a(2166136261u, t.table, t.size);
        std::printf("%s checksum 0x%08Xu\n", t.name, static_cast<unsigned>(checksum));
        EXPECT_EQ(checksum, t.checksum) << t.name;
    }
}

// Whatever rate an open brings, the frequency table is filled and limited by
// 0.99 x half that rate; the others do not depend on it.
TEST_F(FilterKernels, AnyHalfRateFillsTheTables) {
    const float lowest = static_cast<float>(440.0 * std::pow(2.0, -15.0));
    const float highest = static_cast<float>(440.0 * std::pow(2.0, 5999 * 0.002 - 5.0));
    struct Case {
        float half_sample_rate;
        float first;
        float last;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f},
        {-22050.0f, -21829.5f, -21829.5f},
        {1e-30f, static_cast<float>(0.99 * 1e-30f), static_cast<float>(0.99 * 1e-30f)},
        {1e30f, lowest, highest},
        {INF, lowest, highest},
        {-INF, -INF, -INF},
        {NaN, NaN, NaN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.half_sample_rate);
        FillTables(c.half_sample_rate, &tables);
        EXPECT_EQ(BitsOf(tables.volts_to_hz_table[0]), BitsOf(c.first));
        EXPECT_EQ(BitsOf(tables.volts_to_hz_table[10999]), BitsOf(c.last));
        EXPECT_EQ(tables.volts_to_db_table[500], 0.0f);
        EXPECT_EQ(tables.pow10_table[400], 1.0f);
    }
}

// ------------------------------------------------------------ table positions

struct PositionCase {
    float u;
    int32_t nearest_index;
    float nearest_fraction;
    int32_t truncated_index;
    float truncated_fraction;
};

TEST_F(FilterKernels, PositionFollowsTheRoundingInForce) {
    const PositionCase cases[] = {
        {0.0f, 0, 0.0f, 0, 0.0f},
        {2.75f, 3, -0.25f, 2, 0.75f},
        {-2.75f, -3, 0.25f, -2, -0.75f},
        {2.5f, 2, 0.5f, 2, 0.5f}, // ties to even
        {3.5f, 4, -0.5f, 3, 0.5f},
        {471.24f, 471, 471.24f - 471.0f, 471, 471.24f - 471.0f},
        {8388607.5f, 8388608, -0.5f, 8388607, 0.5f},
        {2147483520.0f, 2147483520, 0.0f, 2147483520, 0.0f},
        {-2147483648.0f, INT32_MIN, 0.0f, INT32_MIN, 0.0f},
        // Beyond the 32-bit range the index saturates; no float there has a fraction.
        {2147483648.0f, INT32_MAX, 0.0f, INT32_MAX, 0.0f},
        {1e30f, INT32_MAX, 0.0f, INT32_MAX, 0.0f},
        {INF, INT32_MAX, 0.0f, INT32_MAX, 0.0f},
        {-2147483904.0f, INT32_MIN, 0.0f, INT32_MIN, 0.0f},
        {-1e30f, INT32_MIN, 0.0f, INT32_MIN, 0.0f},
        {-INF, INT32_MIN, 0.0f, INT32_MIN, 0.0f},
    };
    for (const PositionCase &c : cases) {
        SCOPED_TRACE(c.u);
        {
            const TablePosition p = PositionOf(c.u);
            EXPECT_EQ(p.index, c.nearest_index);
            EXPECT_EQ(p.fraction, c.nearest_fraction);
        }
        {
            Rounding truncating(FE_TOWARDZERO);
            const TablePosition p = PositionOf(c.u);
            EXPECT_EQ(p.index, c.truncated_index);
            EXPECT_EQ(p.fraction, c.truncated_fraction);
        }
    }
}

TEST_F(FilterKernels, PositionOfNaNIsIndexZeroWithNaNFraction) {
    for (int mode : ROUNDINGS) {
        Rounding rounding(mode);
        const TablePosition p = PositionOf(NaN);
        EXPECT_EQ(p.index, 0) << RoundingName(mode);
        EXPECT_TRUE(std::isnan(p.fraction)) << RoundingName(mode);
    }
}

// Squares, so that interpolating from the lower or the upper neighbour gives
// different results.
const float SQUARES[] = {0.0f, 1.0f, 4.0f, 9.0f};
constexpr int32_t SQUARES_SIZE = 4;

struct LookUpCase {
    float u;
    float nearest;
    float truncated;
};

void ExpectLookUps(float (*look_up)(const float *, int32_t, float), const LookUpCase *cases,
                   size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const LookUpCase &c = cases[i];
        SCOPED_TRACE(c.u);
        EXPECT_EQ(BitsOf(look_up(SQUARES, SQUARES_SIZE, c.u)), BitsOf(c.nearest)) << "to nearest";
        Rounding truncating(FE_TOWARDZERO);
        EXPECT_EQ(BitsOf(look_up(SQUARES, SQUARES_SIZE, c.u)), BitsOf(c.truncated)) << "toward zero";
    }
}

// The design's look-up holds the argument to the table, so it never leaves
// it and ends at the end entries.
TEST_F(FilterKernels, LookUpStaysInsideTheTable) {
    const LookUpCase cases[] = {
        {1.25f, 1.75f, 1.75f},
        {1.75f, 4.0f - 5.0f * 0.25f, 1.0f + 3.0f * 0.75f},
        {2.9f, 4.0f + 5.0f * (2.9f - 2.0f), 4.0f + 5.0f * (2.9f - 2.0f)},
        {3.0f, 9.0f, 9.0f},
        {3.5f, 9.0f, 9.0f},
        {1e30f, 9.0f, 9.0f},
        {INF, 9.0f, 9.0f},
        {-0.25f, 0.0f, 0.0f},
        {-1e30f, 0.0f, 0.0f},
        {-INF, 0.0f, 0.0f},
    };
    ExpectLookUps(LookUp, cases, sizeof cases / sizeof cases[0]);
    EXPECT_TRUE(std::isnan(LookUp(SQUARES, SQUARES_SIZE, NaN)));
}

// The volts tables' look-up keeps the fraction of the unclamped argument and
// only clamps the index to the last pair (or the first).
TEST_F(FilterKernels, LookUpClampedIndexKeepsTheFraction) {
    const LookUpCase cases[] = {
        {1.75f, 4.0f - 5.0f * 0.25f, 1.0f + 3.0f * 0.75f},
        {5.5f, 4.0f + 5.0f * -0.5f, 4.0f + 5.0f * 0.5f},
        {-0.5f, 0.0f + 1.0f * -0.5f, 0.0f + 1.0f * -0.5f},
        {-3.25f, -0.25f, -0.25f},
        {1e30f, 4.0f, 4.0f},
        {INF, 4.0f, 4.0f},
        {-1e30f, 0.0f, 0.0f},
        {-INF, 0.0f, 0.0f},
    };
    ExpectLookUps(LookUpClampedIndex, cases, sizeof cases / sizeof cases[0]);
    EXPECT_TRUE(std::isnan(LookUpClampedIndex(SQUARES, SQUARES_SIZE, NaN)));
}

// ------------------------------------------------------------------- design

TEST_F(FilterKernels, LowPassAndNotchAt1000HzOneOctave) {
    Rounding truncating(FE_TOWARDZERO);
    EXPECT_NEAR(1000.0f * RateOf(44100.0f).radians_per_hz, 0.142476f, 1e-6f);
    struct Case {
        int32_t type;
        BiquadCoefficients expected;
    };
    const Case cases[] = {
        {FILTER_LP, {0.0048282f, 0.0096563f, 0.0048282f, -1.88465f, 0.903959f}},
        {FILTER_NOTCH, {0.95198f, -1.88465f, 0.95198f, -1.88465f, 0.903959f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        const BiquadCoefficients got = Design(c.type, 44100.0f, 1000.0f, 1.0f, 0.0f);
        const float *g = &got.a0;
        const float *e = &c.expected.a0;
        for (int k = 0; k < 5; ++k) {
            EXPECT_NEAR(g[k], e[k], std::fabs(e[k]) * 2e-5f) << "coefficient " << k;
        }
    }
    const BiquadCoefficients notch = Design(FILTER_NOTCH, 44100.0f, 1000.0f, 1.0f, 0.0f);
    EXPECT_LT(cookbook::MagnitudeDb(AsReference(notch), 44100.0, 1000.0), -50.0);
}

// At 0 dB the gain table gives A = 1, and the boosting and cutting types
// become a flat response.
TEST_F(FilterKernels, ZeroDbEqAndShelvesAreFlat) {
    for (int mode : ROUNDINGS) {
        Rounding rounding(mode);
        for (int32_t type : {FILTER_EQ_PEAK, FILTER_LOW_SHELF, FILTER_HIGH_SHELF}) {
            for (float hz : {300.0f, 1000.0f, 12000.0f, 21000.0f}) {
                for (float octaves : {0.1f, 1.0f, 6.0f}) {
                    SCOPED_TRACE(testing::Message() << RoundingName(mode) << " type " << type << " "
                                                    << hz << " Hz " << octaves << " oct");
                    const BiquadCoefficients c = Design(type, 44100.0f, hz, octaves, 0.0f);
                    EXPECT_NEAR(c.a0, 1.0f, 2e-7f);
                    EXPECT_NEAR(c.a1, c.b1, 4e-7f);
                    EXPECT_NEAR(c.a2, c.b2, 4e-7f);
                    // Float coefficients of a low design put its poles so close to
                    // z = 1 that their rounding alone is worth a few 1e-4 dB.
                    for (double at : {100.0, 1000.0, 15000.0}) {
                        EXPECT_NEAR(cookbook::MagnitudeDb(AsReference(c), 44100.0, at), 0.0, 1e-3);
                    }
                }
            }
        }
    }
}

TEST_F(FilterKernels, CustomAndUnknownTypesWriteNothing) {
    const BiquadCoefficients before{1.5f, -2.5f, 3.5f, -4.5f, 5.5f};
    for (int32_t type : {int32_t{FILTER_CUSTOM}, 8, -1, INT32_MAX, INT32_MIN}) {
        BiquadCoefficients out = before;
        EXPECT_FALSE(DesignCoefficients(tables, type, RateOf(44100.0f), 1000.0f, 1.0f, 6.0f, &out)) << type;
        EXPECT_TRUE(SameBits(out, before)) << type;
    }
}

// Arguments outside the design's range design as the limit they are held to.
TEST_F(FilterKernels, ArgumentsAreHeldToTheirLimits) {
    struct Case {
        const char *what;
        float hz, octaves, db;
        float limit_hz, limit_octaves, limit_db;
        std::vector<int32_t> types;
    };
    const std::vector<int32_t> all{0, 1, 2, 3, 4, 5, 6};
    const std::vector<int32_t> gain_types{4, 5, 6};
    const float tiny = 1.0e-6f;
    const Case cases[] = {
        {"frequency 0", 0.0f, 1.0f, 6.0f, tiny, 1.0f, 6.0f, all},
        {"frequency -1", -1.0f, 1.0f, 6.0f, tiny, 1.0f, 6.0f, all},
        {"frequency -inf", -INF, 1.0f, 6.0f, tiny, 1.0f, 6.0f, all},
        {"frequency NaN", NaN, 1.0f, 6.0f, tiny, 1.0f, 6.0f, all},
        {"frequency half the rate", 22050.0f, 1.0f, 6.0f, 22049.0f, 1.0f, 6.0f, all},
        {"frequency 30000", 30000.0f, 1.0f, 6.0f, 22049.0f, 1.0f, 6.0f, all},
        {"frequency +inf", INF, 1.0f, 6.0f, 22049.0f, 1.0f, 6.0f, all},
        {"bandwidth 0", 1000.0f, 0.0f, 6.0f, 1000.0f, tiny, 6.0f, all},
        {"bandwidth -3", 1000.0f, -3.0f, 6.0f, 1000.0f, tiny, 6.0f, all},
        {"bandwidth NaN", 1000.0f, NaN, 6.0f, 1000.0f, tiny, 6.0f, all},
        {"bandwidth 50", 1000.0f, 50.0f, 6.0f, 1000.0f, 20.0f, 6.0f, all},
        {"bandwidth +inf", 1000.0f, INF, 6.0f, 1000.0f, 20.0f, 6.0f, all},
        // The gain table ends at -40 dB and at 39.9 dB (entry 799).
        {"gain -40.1", 1000.0f, 1.0f, -40.1f, 1000.0f, 1.0f, -40.0f, gain_types},
        {"gain -1e30", 1000.0f, 1.0f, -1e30f, 1000.0f, 1.0f, -40.0f, gain_types},
        {"gain -inf", 1000.0f, 1.0f, -INF, 1000.0f, 1.0f, -40.0f, gain_types},
        {"gain 40", 1000.0f, 1.0f, 40.0f, 1000.0f, 1.0f, 39.9f, gain_types},
        {"gain 1e30", 1000.0f, 1.0f, 1e30f, 1000.0f, 1.0f, 39.9f, gain_types},
        {"gain +inf", 1000.0f, 1.0f, INF, 1000.0f, 1.0f, 39.9f, gain_types},
        // What a type does not use has no effect.
        {"gain for types 0-3", 1000.0f, 1.0f, NaN, 1000.0f, 1.0f, 0.0f, {0, 1, 2, 3}},
        {"bandwidth for shelves", 1000.0f, 0.1f, 6.0f, 1000.0f, 12.0f, 6.0f, {5, 6}},
    };
    for (int mode : ROUNDINGS) {
        Rounding rounding(mode);
        for (const Case &c : cases) {
            for (int32_t type : c.types) {
                SCOPED_TRACE(testing::Message() << c.what << ", type " << type << ", " << RoundingName(mode));
                const BiquadCoefficients got = Design(type, 44100.0f, c.hz, c.octaves, c.db);
                const BiquadCoefficients limit =
                    Design(type, 44100.0f, c.limit_hz, c.limit_octaves, c.limit_db);
                EXPECT_TRUE(SameBits(got, limit));
                EXPECT_TRUE(std::isfinite(got.a0) && std::isfinite(got.a1) && std::isfinite(got.a2) &&
                            std::isfinite(got.b1) && std::isfinite(got.b2));
            }
        }
    }
}

// A frequency at the held limit, just under half the rate, reads the cosine
// from the sine table's last entries; it must come out as the cookbook's.
TEST_F(FilterKernels, DesignJustBelowHalfTheRateIsTheCookbooks) {
    Rounding truncating(FE_TOWARDZERO);
    for (float hz : {21900.0f, 22000.0f, 22049.0f}) {
        const BiquadCoefficients c = Design(FILTER_LP, 44100.0f, hz, 1.0f, 0.0f);
        const cookbook::Coefficients r = cookbook::Design(0, 44100.0, hz, 1.0, 0.0);
        EXPECT_NEAR(c.b1, r.a1, 1e-4) << hz;
        EXPECT_NEAR(c.b2, r.a2, 1e-4) << hz;
    }
}

// Near half the rate a wide band hides the cosine (alpha dwarfs it), so read
// it back from a narrow low-pass, c = b1 / (b1 - 2 a1): it must be the
// interpolated cos w0 (within h^2/8 of it), not the end of a short table.
TEST_F(FilterKernels, CosineUpToHalfTheRateIsInterpolatedInsideTheTable) {
    Rounding truncating(FE_TOWARDZERO);
    constexpr double INTERPOLATION_ERROR = 0.01 * 0.01 / 8.0;
    for (float hz : {21900.0f, 22000.0f, 22049.0f}) {
        const BiquadCoefficients c = Design(FILTER_LP, 44100.0f, hz, 1e-4f, 0.0f);
        const double cosine = static_cast<double>(c.b1) / (static_cast<double>(c.b1) - 2.0 * c.a1);
        const double w0 = static_cast<double>(hz * RateOf(44100.0f).radians_per_hz);
        EXPECT_NEAR(cosine, std::cos(w0), INTERPOLATION_ERROR + 1e-6) << hz;
    }
}

// Hostile rates and arguments: every look-up stays inside its table (the
// sanitized build checks the reads); NaN and infinities may reach the result.
TEST_F(FilterKernels, AnyRateAndArgumentDesignsWithoutFault) {
    const float rates[] = {44100.0f, 0.0f, -44100.0f, NaN, INF, 1e30f, 1e-30f};
    const float values[] = {1000.0f, 0.0f, -0.0f, NaN, INF, -INF, 1e30f, -1e30f, 1e-40f};
    int designs = 0;
    for (int mode : ROUNDINGS) {
        Rounding rounding(mode);
        for (float rate : rates) {
            FillTables(rate * 0.5f, &tables);
            for (float hz : values) {
                for (float octaves : values) {
                    for (float db : values) {
                        for (int32_t type = 0; type <= 6; ++type) {
                            BiquadCoefficients out;
                            designs += DesignCoefficients(tables, type, RateOf(rate), hz, octaves, db, &out);
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(designs, 2 * 7 * 9 * 9 * 9 * 7);
}

// ------------------------------------------------- design against the cookbook

// How far the tables may move the cookbook's terms. Linear interpolation with
// step h = 0.01 rad errs by f(1-f) h^2 / 2 x |sin''| at fraction f: truncating
// indices keep f in 0..1 (at most h^2/8), rounding to nearest gives f in
// -0.5..0.5 and so extrapolates (at most 3h^2/8). The cosine, read from the
// same table, errs as much: its error shifts the design frequency by
// dc / sin w0, which grows without bound towards 0 Hz. The sinh table (step
// 0.1) errs relatively by up to h^2/6 = 0.17% near 0, more when extrapolating,
// and by t times the sine's relative error through t = ln2/2 BW w0 / sin w0.
// Float rounding of positions and entries is added to those bounds; the float
// coefficients' own rounding (a few ulps each) is allowed for in dB by
// RoundingSlackDb, which grows where the numerator or denominator of H is
// small: poles near z = 1 at low frequencies, the zeros of a notch.
struct TableErrors {
    double cosine;         // absolute
    double alpha_relative; // for t = 0; grows with t
    double sine_relative;
};

TableErrors ErrorsOf(int mode) {
    constexpr double h = 0.01;
    if (mode == FE_TOWARDZERO) {
        return {h * h / 8.0 + 3e-7, 0.0018, h * h / 8.0 + 1e-6};
    }
    return {3.0 * h * h / 8.0 + 3e-7, 0.0065, 3.0 * h * h / 8.0 + 1e-6};
}

struct Envelope {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
};

// The magnitudes the cookbook gives at frequency `at` for every term set the
// tables' errors allow.
Envelope CookbookEnvelope(int type, double fs, double f0, double bw, double db, double at,
                          const TableErrors &errors) {
    const cookbook::Terms exact = cookbook::TermsOf(fs, f0, bw, db);
    const double w0 = 2.0 * 3.14159265358979323846 * f0 / fs;
    const double t = std::log(2.0) / 2.0 * bw * w0 / std::sin(w0);
    const double alpha_error = errors.alpha_relative + (1.0 + t) * errors.sine_relative;
    Envelope envelope;
    constexpr int COSINE_STEPS = 16;
    for (int dc = -COSINE_STEPS; dc <= COSINE_STEPS; ++dc) {
        for (int da = -1; da <= 1; ++da) {
            cookbook::Terms terms = exact;
            terms.cos_w0 = std::clamp(exact.cos_w0 + dc * errors.cosine / COSINE_STEPS, -1.0, 1.0);
            terms.alpha = exact.alpha * (1.0 + da * alpha_error);
            const double m = cookbook::MagnitudeDb(cookbook::DesignFromTerms(type, terms), fs, at);
            envelope.low = std::min(envelope.low, m);
            envelope.high = std::max(envelope.high, m);
        }
    }
    return envelope;
}

double RoundingSlackDb(const cookbook::Coefficients &c, double fs, double at) {
    constexpr double COEFFICIENT_ULPS = 8.0;
    constexpr double DB_PER_RELATIVE = 8.69; // 20 / ln 10
    const double w = 2.0 * 3.14159265358979323846 * at / fs;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    const double numerator = std::abs(c.b0 + c.b1 * z1 + c.b2 * z2);
    const double denominator = std::abs(1.0 + c.a1 * z1 + c.a2 * z2);
    const double numerator_error = std::fabs(c.b0) + std::fabs(c.b1) + std::fabs(c.b2);
    const double denominator_error = std::fabs(c.a1) + std::fabs(c.a2);
    const double ulp = COEFFICIENT_ULPS * std::ldexp(1.0, -24);
    return DB_PER_RELATIVE * ulp * (numerator_error / numerator + denominator_error / denominator);
}

// Every designed type across both input modes' ranges: frequencies from the
// volts table's 0 V (13.75 Hz) to 20 kHz, bandwidths from narrow to the 20
// octave limit, gains from the volts floor of -40 dB to +30 dB.
TEST_F(FilterKernels, EveryTypeFollowsTheCookbook) {
    const double rates[] = {44100.0, 96000.0};
    const float frequencies[] = {13.75f, 50.0f, 200.0f, 1000.0f, 3000.0f, 10000.0f, 14080.0f, 20000.0f};
    const float bandwidths[] = {0.05f, 0.3f, 1.0f, 3.0f, 9.0f, 20.0f};
    const float gains[] = {-40.0f, -30.0f, -12.0f, 0.0f, 6.0f, 30.0f};
    const double at_relative[] = {0.125, 0.5, 0.9, 1.0, 1.1, 2.0, 8.0};
    // Below this the response is rounding noise rather than design.
    constexpr double FLOOR_DB = -90.0;
    constexpr double SLACK_DB = 0.005;
    int compared = 0;
    double worst = 0.0;
    for (int mode : ROUNDINGS) {
        Rounding rounding(mode);
        const TableErrors errors = ErrorsOf(mode);
        for (double fs : rates) {
            FillTables(static_cast<float>(fs * 0.5), &tables);
            for (int32_t type = 0; type <= 6; ++type) {
                for (float f0 : frequencies) {
                    for (float bw : bandwidths) {
                        for (float db : gains) {
                            const BiquadCoefficients ours = Design(type, static_cast<float>(fs), f0, bw, db);
                            for (double relative : at_relative) {
                                const double at = f0 * relative;
                                if (at >= fs * 0.5) {
                                    continue;
                                }
                                const Envelope e = CookbookEnvelope(type, fs, f0, bw, db, at, errors);
                                if (e.high < FLOOR_DB) {
                                    continue;
                                }
                                const double got = std::max(cookbook::MagnitudeDb(AsReference(ours), fs, at), FLOOR_DB);
                                const double slack =
                                    SLACK_DB + RoundingSlackDb(cookbook::Design(type, fs, f0, bw, db), fs, at);
                                const double outside = std::max(e.low - got, got - e.high);
                                worst = std::max(worst, outside / slack);
                                ++compared;
                                EXPECT_LE(outside, slack)
                                    << RoundingName(mode) << " fs " << fs << " type " << type << " f0 " << f0
                                    << " bw " << bw << " gain " << db << " at " << at << ": " << got
                                    << " dB, cookbook " << e.low << " .. " << e.high;
                            }
                        }
                    }
                }
            }
        }
    }
    std::printf("%d magnitudes compared; the worst lay %.2f x its slack outside the cookbook's range\n",
                compared, worst);
}

// ------------------------------------------------------------ volts mappings

// The volts loops map under the design rounding.
TEST_F(FilterKernels, VoltsFrequency) {
    Rounding truncating(FE_TOWARDZERO);
    EXPECT_EQ(VoltsFrequencyPosition(-1.0f), 0.0f);
    EXPECT_EQ(VoltsPositionToHz(tables, VoltsFrequencyPosition(-1.0f)), tables.volts_to_hz_table[0]);
    EXPECT_EQ(VoltsFrequencyPosition(0.5f), 7500.0f);
    EXPECT_EQ(VoltsPositionToHz(tables, VoltsFrequencyPosition(0.5f)), 440.0f);
    EXPECT_EQ(VoltsPositionToHz(tables, VoltsFrequencyPosition(0.0f)), 13.75f);
    EXPECT_EQ(VoltsPositionToHz(tables, VoltsFrequencyPosition(1.0f)), 14080.0f);

    // An unlimited table top shows that beyond 10999 the last pair is used
    // with the fraction of the position itself.
    FillTables(1e30f, &tables);
    const float last = tables.volts_to_hz_table[10999];
    const float before = tables.volts_to_hz_table[10998];
    EXPECT_EQ(VoltsPositionToHz(tables, 10998.5f), before + (last - before) * 0.5f);
    EXPECT_EQ(VoltsPositionToHz(tables, 10999.0f), before);
    EXPECT_EQ(VoltsPositionToHz(tables, 10999.5f), before + (last - before) * 0.5f);
    EXPECT_EQ(VoltsPositionToHz(tables, 11000.25f), before + (last - before) * 0.25f);
    EXPECT_EQ(VoltsPositionToHz(tables, 1e30f), before);
    EXPECT_EQ(VoltsPositionToHz(tables, -1e30f), tables.volts_to_hz_table[0]);
    EXPECT_TRUE(std::isnan(VoltsPositionToHz(tables, NaN)));
}

TEST_F(FilterKernels, VoltsBandwidth) {
    Rounding truncating(FE_TOWARDZERO);
    struct Case {
        float sample;
        float octaves;
    };
    const Case cases[] = {
        {0.0f, 20.0f}, {0.1f, 9.0f}, {1.0f, 0.0f}, {-0.1f, 20.0f}, {-0.5f, 20.0f},
        {-1e30f, 20.0f}, {-INF, 20.0f}, {NaN, 20.0f}, {INF, -2.0f},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(VoltsToOctaves(c.sample), c.octaves) << c.sample;
    }
    EXPECT_NEAR(VoltsToOctaves(0.5f), 22.0f / 6.0f - 2.0f, 1e-6f);
}

TEST_F(FilterKernels, VoltsGain) {
    Rounding truncating(FE_TOWARDZERO);
    struct Case {
        float sample;
        float db;
    };
    const Case cases[] = {
        {0.0f, -40.0f},
        {-0.0f, -40.0f},
        {-0.3f, -40.0f},
        {NaN, -40.0f},
        {-INF, -40.0f},
        {0.5f, 0.0f},
        {1.0f, tables.volts_to_db_table[998]},
        {1e30f, tables.volts_to_db_table[998]},
        {INF, tables.volts_to_db_table[998]},
        {0.0995f, -40.0f},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(VoltsToDb(tables, c.sample), c.db) << c.sample;
    }
    // Past the last pair the fraction still counts: 10.005 V extrapolates.
    const float top = tables.volts_to_db_table[999];
    const float below = tables.volts_to_db_table[998];
    EXPECT_EQ(VoltsToDb(tables, 1.0005f), below + (top - below) * (1.0005f * 1000.0f - 1000.0f));
}

} // namespace

// ------------------------------------------------------------ lane designs

#if CALVEX_HAVE_LANES

// Sets the SSE control bits (rounding and flushing) for one scope.
class ControlBits {
public:
    explicit ControlBits(uint32_t bits) : m_before(_mm_getcsr()) { _mm_setcsr((m_before & ~0xE040u) | bits); }
    ~ControlBits() { _mm_setcsr(m_before); }
    ControlBits(const ControlBits &) = delete;
    ControlBits &operator=(const ControlBits &) = delete;

private:
    uint32_t m_before;
};

// Control samples for the lanes: every strange value, values across and
// beyond each mode's range, and raw bit patterns.
std::vector<float> LaneSamples(bool volts, uint32_t salt) {
    const float strange[] = {NaN, INF, -INF, 3.0e38f, -3.0e38f, 1.0e-40f, -1.0e-40f, 0.0f, -0.0f,
                             1.0e-6f, 1.0f, -1.0f, 0.5f, 2147483648.0f, -2147483904.0f, 1.0e9f};
    std::vector<float> samples(std::begin(strange), std::end(strange));
    uint32_t x = 12345u + salt * 7919u;
    auto next = [&x] {
        x = x * 1664525u + 1013904223u;
        return x;
    };
    const float lo = volts ? -0.3f : -50.0f, hi = volts ? 1.3f : 2500.0f;
    while (samples.size() < 4000) {
        const uint32_t r = next();
        if (r % 5 == 0) {
            float raw;
            const uint32_t bits = next();
            std::memcpy(&raw, &bits, sizeof raw);
            samples.push_back(raw);
        } else {
            samples.push_back(lo + (hi - lo) * static_cast<float>(r >> 8) * (1.0f / 16777216.0f));
        }
    }
    return samples;
}

BiquadCoefficients ScalarDesignOfControls(int32_t type, const DesignRate &rate, bool volts, float f,
                                          float b, float g) {
    BiquadCoefficients out;
    if (volts)
        DesignCoefficients(tables, type, rate, VoltsPositionToHz(tables, VoltsFrequencyPosition(f)),
                           VoltsToOctaves(b), VoltsToDb(tables, g), &out);
    else
        DesignCoefficients(tables, type, rate, HzModeValue(f), HzModeValue(b), HzModeValue(g), &out);
    return out;
}

BiquadCoefficients Lane(const CoefficientLanes &c, int32_t i) {
    return {c.a0[i], c.a1[i], c.a2[i], c.b1[i], c.b2[i]};
}

// Both lane designs (SSE2 always, which machines without AVX run; AVX where
// this machine has it) against the scalar design, lane by lane and bit for
// bit: every type, both modes, truncating and to nearest, with subnormal
// results or inputs flushed or not, at usual and at broken rates.
TEST_F(FilterKernels, LaneDesignsAreTheScalarDesignBitForBit) {
    constexpr uint32_t TOWARD_ZERO = 0x6000u, FLUSH_TO_ZERO = 0x8000u, DENORMALS_ARE_ZERO = 0x0040u;
    const uint32_t controls[] = {TOWARD_ZERO, 0u, TOWARD_ZERO | FLUSH_TO_ZERO,
                                 TOWARD_ZERO | DENORMALS_ARE_ZERO,
                                 TOWARD_ZERO | FLUSH_TO_ZERO | DENORMALS_ARE_ZERO};
    struct Width {
        const char *name;
        GroupDesign design;
    };
    std::vector<Width> widths = {{"SSE2", DesignControlsSideBySide}};
    if (MachineRunsAvx())
        widths.push_back({"AVX", DesignControlsSideBySideAvx});
    for (float sample_rate : {44100.0f, 96000.0f, 1.5f}) {
        FillTables(sample_rate * 0.5f, &tables);
        const DesignRate rate = RateOf(sample_rate);
        for (bool volts : {false, true}) {
            const std::vector<float> f = LaneSamples(volts, 1), b = LaneSamples(volts, 2),
                                     g = LaneSamples(volts, 3);
            for (uint32_t bits : controls) {
                const ControlBits in_force(bits);
                for (int32_t type = FILTER_LP; type <= FILTER_CUSTOM + 1; ++type) {
                    const bool designed = type < FILTER_CUSTOM;
                    int32_t faults = 0;
                    for (size_t at = 0; at + LANE_COUNT <= f.size() && faults < 3; at += LANE_COUNT) {
                        for (const Width &width : widths) {
                            CoefficientLanes lanes;
                            std::memset(&lanes, 0, sizeof lanes);
                            const bool answered =
                                width.design(tables, type, rate, volts, &f[at], &b[at], &g[at], &lanes);
                            ASSERT_EQ(answered, designed) << width.name << " type " << type;
                            if (!designed)
                                continue;
                            for (int32_t i = 0; i < LANE_COUNT; ++i) {
                                const size_t n = at + static_cast<size_t>(i);
                                const BiquadCoefficients expected =
                                    ScalarDesignOfControls(type, rate, volts, f[n], b[n], g[n]);
                                if (!SameBits(Lane(lanes, i), expected)) {
                                    ++faults;
                                    ADD_FAILURE() << width.name << " type " << type << (volts ? " volts" : " Hz")
                                                  << " rate " << sample_rate << " control word 0x" << std::hex
                                                  << bits << std::dec << " controls " << f[n] << ", " << b[n]
                                                  << ", " << g[n] << ": a0 " << Lane(lanes, i).a0 << " against "
                                                  << expected.a0;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// What a run of designs must give: from n, n and each following sample whose
// controls differ from the one before, designed one by one and stepped.
int32_t ScalarDesignedRun(int32_t type, const DesignRate &rate, bool volts, const DesignedRunBuffers &in,
                          int32_t n, int32_t end, BiquadHistory *history, DesignedRunLast *last) {
    auto differs = [](float a, float b) { return a < b || a > b; };
    do {
        *last = {ScalarDesignOfControls(type, rate, volts, in.freq[n], in.bandwidth[n], in.gain[n]), in.freq[n],
                 in.bandwidth[n], in.gain[n]};
        in.output[n] = BiquadStep(last->coefficients, *history, in.input[n]);
        ++n;
    } while (n < end && (differs(in.freq[n], in.freq[n - 1]) || differs(in.bandwidth[n], in.bandwidth[n - 1]) ||
                         differs(in.gain[n], in.gain[n - 1])));
    return n;
}

bool SameBits(const BiquadHistory &x, const BiquadHistory &y) {
    return BitsOf(x.x1) == BitsOf(y.x1) && BitsOf(x.x2) == BitsOf(y.x2) && BitsOf(x.y1) == BitsOf(y.y1) &&
           BitsOf(x.y2) == BitsOf(y.y2);
}

// Whole runs in lanes (SSE2 always, AVX where this machine has it) against
// the scalar loop: where each run ends, every output, the history carried
// on and the last coefficients and controls, bit for bit. The controls hold runs of
// every length around a group's (the repeats and the NaNs end them), each
// call is cut a few samples short of the next group, and the input moves
// through large and small values.
TEST_F(FilterKernels, DesignedRunsInLanesAreTheScalarLoopBitForBit) {
    struct Width {
        const char *name;
        DesignedRun run;
    };
    std::vector<Width> widths = {{"SSE2", RunDesignedInLanes}};
    if (MachineRunsAvx())
        widths.push_back({"AVX", RunDesignedInLanesAvx});
    const int32_t run_lengths[] = {1, 2, 7, 8, 9, 15, 16, 17, 24, 40, 3};
    const DesignRate rate = RateOf(44100.0f);
    FillTables(rate.half_sample_rate, &tables);
    for (bool volts : {false, true}) {
        const std::vector<float> strange_f = LaneSamples(volts, 4), strange_b = LaneSamples(volts, 5),
                                 strange_g = LaneSamples(volts, 6);
        std::vector<float> f, b, g;
        for (size_t at = 0, r = 0; f.size() < 1200; ++r) {
            // A run of changing controls, then one sample that repeats the last.
            const int32_t length = run_lengths[r % (sizeof run_lengths / sizeof run_lengths[0])];
            for (int32_t j = 0; j < length; ++j, ++at) {
                const size_t from = at % strange_f.size();
                f.push_back(strange_f[from]);
                b.push_back(strange_b[from]);
                g.push_back(strange_g[from]);
            }
            f.push_back(f.back());
            b.push_back(b.back());
            g.push_back(g.back());
        }
        const auto size = static_cast<int32_t>(f.size());
        std::vector<float> input(f.size());
        for (int32_t i = 0; i < size; ++i)
            input[static_cast<size_t>(i)] = std::sin(0.37f * static_cast<float>(i)) * (i % 97 == 0 ? 1.0e5f : 0.8f);
        for (int mode : ROUNDINGS) {
            const Rounding rounding(mode);
            for (int32_t type = FILTER_LP; type < FILTER_CUSTOM; ++type) {
                std::vector<float> expected(f.size()), got(f.size());
                const DesignedRunBuffers scalar{input.data(), expected.data(), f.data(), b.data(), g.data()};
                for (const Width &width : widths) {
                    const DesignedRunBuffers lanes{input.data(), got.data(), f.data(), b.data(), g.data()};
                    BiquadHistory h_expected{0.25f, -0.5f, 0.125f, -0.0625f}, h_got = h_expected;
                    int32_t faults = 0;
                    for (int32_t n = 0; n < size && faults < 3; n += 1 + (n % 5 == 0)) {
                        // Calls end 0 to 12 samples after a group's place.
                        const int32_t end = std::min(size, n + 8 * (1 + n % 7) + n % 13);
                        DesignedRunLast last_expected, last_got;
                        const int32_t after_expected =
                            ScalarDesignedRun(type, rate, volts, scalar, n, end, &h_expected, &last_expected);
                        const int32_t after_got =
                            width.run(tables, type, rate, volts, lanes, n, end, &h_got, &last_got);
                        const bool same = after_got == after_expected && SameBits(h_got, h_expected) &&
                                          SameBits(last_got.coefficients, last_expected.coefficients) &&
                                          BitsOf(last_got.freq) == BitsOf(last_expected.freq) &&
                                          BitsOf(last_got.bandwidth) == BitsOf(last_expected.bandwidth) &&
                                          BitsOf(last_got.gain) == BitsOf(last_expected.gain) &&
                                          std::memcmp(got.data() + n, expected.data() + n,
                                                      static_cast<size_t>(after_expected - n) * sizeof(float)) == 0;
                        if (!same) {
                            ++faults;
                            ADD_FAILURE() << width.name << " type " << type << (volts ? " volts " : " Hz ")
                                          << RoundingName(mode) << ": run from " << n << " to " << end
                                          << " ended at " << after_got << " against " << after_expected;
                        }
                        h_got = h_expected;
                        n = after_expected;
                    }
                }
            }
        }
    }
}

#endif

