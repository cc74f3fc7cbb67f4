#pragma once
// exp in plain float operations, written once for a float and for a vector of four (GCC and
// Clang vector extensions), which give the same bits, so that a loop can run four elements at a
// time and still agree with the same values taken one by one.
#include <cstdint>
#include <cstring>

namespace platform::ml::detail {

using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));

// x = n ln 2 + r with |r| <= ln 2 / 2, exp(r) by a degree-6 polynomial, 2^n put into the
// exponent bits: within 1 ulp of exp where exp is a normal float. Above that range the result is
// exp(88.38) (about 2^127), below it 0; a NaN goes through. In place, so that wider vectors pass
// no vector by value into code built for other registers.
template <class F, class I>
[[gnu::always_inline]] inline void exponentialInPlace(F& x) {
    const auto below = x < -87.3365447504f;
    x = x > 88.3762626647949f ? F{} + 88.3762626647949f : x;
    x = x < -87.3365447504f ? F{} - 87.3365447504f : x;
    // Rounded to the nearest integer by adding 1.5 * 2^23: n sits in the low mantissa bits.
    const F shifted = x * 1.44269504088896341f + 12582912.0f;
    const F n = shifted - 12582912.0f;
    const F r = (x - n * 0.693359375f) - n * -2.12194440e-4f;
    F p = r * 1.9875691500e-4f + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const F y = p * (r * r) + r + 1.0f;
    I e;
    std::memcpy(&e, &shifted, sizeof e);
    e = (e - 0x4B400000 + 127) << 23;
    F scale;
    std::memcpy(&scale, &e, sizeof scale);
    x = below ? F{} : y * scale;
}

// 1 / (1 + exp(-x)) with the exp above, in place: the same bits for a float and each lane.
template <class F, class I>
[[gnu::always_inline]] inline void sigmoidInPlace(F& x) {
    F e = -x;
    exponentialInPlace<F, I>(e);
    x = 1.0f / (1.0f + e);
}

inline float exponential(float x) {
    exponentialInPlace<float, std::int32_t>(x);
    return x;
}

inline Floats4 exponential(Floats4 x) {
    exponentialInPlace<Floats4, Ints4>(x);
    return x;
}

}  // namespace platform::ml::detail
