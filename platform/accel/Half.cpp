#include "accel/Half.hpp"

#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ACCEL_HAVE_F16C_PATH 1
#endif

namespace platform::accel {
namespace {

void requireSameSize(std::size_t a, std::size_t b) {
    if (a != b) throw std::invalid_argument("half conversion: length mismatch");
}

#ifdef ACCEL_HAVE_F16C_PATH
// F16C and AVX in the processor, and the wide registers' state saved by the system.
bool detectF16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    constexpr unsigned osxsave = 1u << 27, avx = 1u << 28, f16c = 1u << 29;
    if ((ecx & (osxsave | avx | f16c)) != (osxsave | avx | f16c)) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6u) == 0x6u;  // SSE and AVX state
}

bool hasF16c() {
    static const bool supported = detectF16c();
    return supported;
}

__attribute__((target("avx,f16c"))) std::size_t toHalfF16c(const float* in, std::uint16_t* out,
                                                           std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(in + i);
        const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
    }
    return i;
}

__attribute__((target("avx,f16c"))) std::size_t toFloatF16c(const std::uint16_t* in, float* out,
                                                            std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
    }
    return i;
}
#endif

}  // namespace

std::uint16_t floatToHalf(float value) {
    const auto h = static_cast<_Float16>(value);
    std::uint16_t bits;
    std::memcpy(&bits, &h, sizeof bits);
    return bits;
}

float halfToFloat(std::uint16_t bits) {
    _Float16 h;
    std::memcpy(&h, &bits, sizeof h);
    return static_cast<float>(h);
}

void convertFloatToHalf(std::span<const float> in, std::span<std::uint16_t> out) {
    requireSameSize(in.size(), out.size());
    std::size_t done = 0;
#ifdef ACCEL_HAVE_F16C_PATH
    if (hasF16c()) done = toHalfF16c(in.data(), out.data(), in.size());
#endif
    for (std::size_t i = done; i < in.size(); ++i) out[i] = floatToHalf(in[i]);
}

void convertHalfToFloat(std::span<const std::uint16_t> in, std::span<float> out) {
    requireSameSize(in.size(), out.size());
    std::size_t done = 0;
#ifdef ACCEL_HAVE_F16C_PATH
    if (hasF16c()) done = toFloatF16c(in.data(), out.data(), in.size());
#endif
    for (std::size_t i = done; i < in.size(); ++i) out[i] = halfToFloat(in[i]);
}

}  // namespace platform::accel
