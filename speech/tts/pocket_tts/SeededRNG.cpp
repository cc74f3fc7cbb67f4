/*
 * A deterministic 64-bit generator: four state words are filled from one seed and advanced by
 * shifts, xors and rotations. next(upperBound) maps the output into [0, upperBound) without modulo
 * bias.
 */
#include "sonaveil/tts/pocket_tts/SeededRNG.hpp"

#include <bit>

namespace sonaveil {

SeededRNG::SeededRNG(std::uint64_t seed) noexcept {
    for (std::uint64_t k = 1; k <= 4; ++k) {
        std::uint64_t z = seed + k * 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        state_[k - 1] = z ^ (z >> 31);
    }
}

std::uint64_t SeededRNG::next() noexcept {
    auto& [s0, s1, s2, s3] = state_;
    const std::uint64_t result = std::rotl(s1 * 5, 7) * 9;
    const std::uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = std::rotl(s3, 45);
    return result;
}

// The high 32 bits of (low 32 bits × bound) fall in [0, bound). Draws whose low half is below 2^32
// mod bound are redrawn. With bound 3 that threshold is 1. A bound of 0 returns 0 without looping.
std::uint32_t SeededRNG::next(std::uint32_t upperBound) noexcept {
    const std::uint64_t bound = upperBound;
    std::uint64_t m = (next() & 0xFFFFFFFFULL) * bound;
    if ((m & 0xFFFFFFFFULL) < bound) {
        const std::uint64_t threshold = ((1ULL << 32) - bound) % bound;
        while ((m & 0xFFFFFFFFULL) < threshold) m = (next() & 0xFFFFFFFFULL) * bound;
    }
    return static_cast<std::uint32_t>(m >> 32);
}

}  // namespace sonaveil
