// The AVX kernel set's constant rows (lanes_avx.h): every constant of its
// lanes' operations eight times over, in the order of CALVEX_AVX_CONSTANTS.
#include "lanes_avx.h"

namespace calvex::CALVEX_KERNEL_SET {

#define CALVEX_CONSTANT_ROW(c) {c, c, c, c, c, c, c, c},
alignas(32) float CONSTANT_ROWS[][LANE_COUNT] = {CALVEX_AVX_CONSTANTS(CALVEX_CONSTANT_ROW)};
#undef CALVEX_CONSTANT_ROW

} // namespace calvex::CALVEX_KERNEL_SET
