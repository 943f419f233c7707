// The oscillator runs only while 32-bit float frequency (unit x "Freq"
// sample) lies above the double 0.1. Neither unit can produce the float
// nearest 0.1 itself (10 x and 10000 x a float skip it), so the boundary is
// the pair of adjacent "Freq" samples around it.
#pragma once

#include <cmath>

namespace lfo_threshold {

// The largest "Freq" sample that still idles at `unit` cycles per second per
// unit of the sample; the next float above it runs.
inline float LastIdlingFreqSample(float unit)
{
    float idling = 0.1f / unit;
    while (unit * idling > 0.1)
        idling = std::nextafter(idling, 0.0f);
    while (unit * std::nextafter(idling, 1.0f) <= 0.1)
        idling = std::nextafter(idling, 1.0f);
    return idling;
}

} // namespace lfo_threshold
