#pragma once

#include <cstdint>
#include <span>

// IEEE 754 half-precision conversion, round to nearest even. Halves are handled as their raw
// 16-bit patterns so they can be stored in any buffer.
namespace platform::accel {

std::uint16_t floatToHalf(float value);
float halfToFloat(std::uint16_t bits);

// Bulk forms; the spans must have equal lengths (std::invalid_argument otherwise). They use the
// processor's conversion instructions where present and give the same results either way.
void convertFloatToHalf(std::span<const float> in, std::span<std::uint16_t> out);
void convertHalfToFloat(std::span<const std::uint16_t> in, std::span<float> out);

}  // namespace platform::accel
