#pragma once
// The reproducible noise source of PocketTTS: xoshiro256** seeded through SplitMix64. Copying
// copies the stream position. Meets the standard uniform random bit generator requirements.
#include <array>
#include <cstdint>
#include <limits>

namespace sonaveil {

class SeededRNG {
  public:
    using result_type = std::uint64_t;

    explicit SeededRNG(std::uint64_t seed) noexcept;

    static constexpr result_type min() noexcept { return 0; }
    static constexpr result_type max() noexcept { return std::numeric_limits<result_type>::max(); }

    std::uint64_t next() noexcept;
    result_type operator()() noexcept { return next(); }
    // A value in [0, upperBound), without modulo bias; upperBound > 0.
    std::uint32_t next(std::uint32_t upperBound) noexcept;

    const std::array<std::uint64_t, 4>& state() const noexcept { return state_; }

  private:
    std::array<std::uint64_t, 4> state_{};
};

}  // namespace sonaveil
