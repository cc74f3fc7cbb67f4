#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "accel/Vector.hpp"

// IEEE 754 half-precision conversion, round to nearest even. Halves are handled as their raw
// 16-bit patterns so they can be stored in any buffer.
namespace platform::accel {

std::uint16_t floatToHalf(float value);
float halfToFloat(std::uint16_t bits);

// Bulk forms; the spans must have equal lengths (std::invalid_argument otherwise). They use the
// processor's conversion instructions where present and give the same results either way.
void convertFloatToHalf(std::span<const float> in, std::span<std::uint16_t> out);
void convertHalfToFloat(std::span<const std::uint16_t> in, std::span<float> out);

// maxWithIndex over halves read as floats, without converting them into a buffer first: the
// largest value and its index, the lowest index on a tie (-0 and +0 are equal), NaN never wins, and
// {-infinity, 0} when no element is a number.
MaxWithIndex halfMaxWithIndex(std::span<const std::uint16_t> halves);

// The ways of scanning halves this processor offers, fastest first (the portable one is always
// there); halfMaxWithIndex uses the first. Each gives the same results; tests run them all.
enum class HalfScan { avx512, f16c, portable };
std::vector<HalfScan> availableHalfScans();
// std::invalid_argument for a scan the processor lacks.
MaxWithIndex halfMaxWithIndex(std::span<const std::uint16_t> halves, HalfScan scan);

}  // namespace platform::accel
