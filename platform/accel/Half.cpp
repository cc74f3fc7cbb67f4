#include "accel/Half.hpp"

#include <cstring>
#include <limits>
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

// AVX-512 Foundation on top of the above, with the mask and upper register state saved.
bool detectAvx512() {
    if (!hasF16c()) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    constexpr unsigned avx512f = 1u << 16;
    if ((ebx & avx512f) == 0) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0xE6u) == 0xE6u;  // SSE, AVX, opmask and both halves of the wide registers
}

bool hasAvx512() {
    static const bool supported = detectAvx512();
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

__attribute__((target("avx,f16c"))) inline __m256 loadHalves(const std::uint16_t* in) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
}

// Two passes over the halves, which stay in the first-level cache: the maximum in four independent
// accumulators, then the first element equal to it. vmaxps hands back its second operand when the
// first is NaN, so a NaN element never replaces a number.
__attribute__((target("avx,f16c"))) MaxWithIndex halfMaxF16c(const std::uint16_t* in,
                                                             std::size_t n) {
    const float negInf = -std::numeric_limits<float>::infinity();
    __m256 m0 = _mm256_set1_ps(negInf);
    __m256 m1 = m0, m2 = m0, m3 = m0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        m0 = _mm256_max_ps(loadHalves(in + i), m0);
        m1 = _mm256_max_ps(loadHalves(in + i + 8), m1);
        m2 = _mm256_max_ps(loadHalves(in + i + 16), m2);
        m3 = _mm256_max_ps(loadHalves(in + i + 24), m3);
    }
    for (; i + 8 <= n; i += 8) m0 = _mm256_max_ps(loadHalves(in + i), m0);
    m0 = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m0);
    float best = negInf;
    for (const float lane : lanes) best = lane > best ? lane : best;
    for (; i < n; ++i) {
        const float v = halfToFloat(in[i]);
        best = v > best ? v : best;
    }

    const __m256 target = _mm256_set1_ps(best);
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const int equal = _mm256_movemask_ps(_mm256_cmp_ps(loadHalves(in + j), target, _CMP_EQ_OQ));
        if (equal != 0) {
            const std::size_t index = j + static_cast<std::size_t>(__builtin_ctz(equal));
            return {halfToFloat(in[index]), index};
        }
    }
    for (; j < n; ++j) {
        if (halfToFloat(in[j]) == best) return {halfToFloat(in[j]), j};
    }
    return {negInf, 0};
}

// The zero-masked forms with every lane selected are the plain instructions; the plain intrinsics
// start from an undefined register, which this compiler warns about.
constexpr __mmask16 kAllLanes = 0xFFFF;

__attribute__((target("avx512f"))) inline __m512 loadHalves16(const std::uint16_t* in) {
    return _mm512_maskz_cvtph_ps(kAllLanes,
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
}

__attribute__((target("avx512f"))) inline __m512 max16(__m512 a, __m512 b) {
    return _mm512_maskz_max_ps(kAllLanes, a, b);
}

// As halfMaxF16c, sixteen halves at a time.
__attribute__((target("avx512f"))) MaxWithIndex halfMaxAvx512(const std::uint16_t* in,
                                                              std::size_t n) {
    const float negInf = -std::numeric_limits<float>::infinity();
    __m512 m0 = _mm512_set1_ps(negInf);
    __m512 m1 = m0, m2 = m0, m3 = m0;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        m0 = max16(loadHalves16(in + i), m0);
        m1 = max16(loadHalves16(in + i + 16), m1);
        m2 = max16(loadHalves16(in + i + 32), m2);
        m3 = max16(loadHalves16(in + i + 48), m3);
    }
    for (; i + 16 <= n; i += 16) m0 = max16(loadHalves16(in + i), m0);
    m0 = max16(max16(m0, m1), max16(m2, m3));
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, m0);
    float best = negInf;
    for (const float lane : lanes) best = lane > best ? lane : best;
    for (; i < n; ++i) {
        const float v = halfToFloat(in[i]);
        best = v > best ? v : best;
    }

    const __m512 target = _mm512_set1_ps(best);
    std::size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        const unsigned equal = _mm512_cmp_ps_mask(loadHalves16(in + j), target, _CMP_EQ_OQ);
        if (equal != 0) {
            const std::size_t index = j + static_cast<std::size_t>(__builtin_ctz(equal));
            return {halfToFloat(in[index]), index};
        }
    }
    for (; j < n; ++j) {
        if (halfToFloat(in[j]) == best) return {halfToFloat(in[j]), j};
    }
    return {negInf, 0};
}
#endif

MaxWithIndex halfMaxPortable(std::span<const std::uint16_t> halves) {
    MaxWithIndex best{-std::numeric_limits<float>::infinity(), 0};
    bool found = false;
    for (std::size_t i = 0; i < halves.size(); ++i) {
        const float v = halfToFloat(halves[i]);
        // Strictly greater keeps the earliest of equal maxima.
        if (v > best.value || (!found && v == best.value)) {
            best = {v, i};
            found = true;
        }
    }
    return best;
}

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

std::vector<HalfScan> availableHalfScans() {
    std::vector<HalfScan> scans;
#ifdef ACCEL_HAVE_F16C_PATH
    if (hasAvx512()) scans.push_back(HalfScan::avx512);
    if (hasF16c()) scans.push_back(HalfScan::f16c);
#endif
    scans.push_back(HalfScan::portable);
    return scans;
}

MaxWithIndex halfMaxWithIndex(std::span<const std::uint16_t> halves) {
#ifdef ACCEL_HAVE_F16C_PATH
    if (hasAvx512()) return halfMaxAvx512(halves.data(), halves.size());
    if (hasF16c()) return halfMaxF16c(halves.data(), halves.size());
#endif
    return halfMaxPortable(halves);
}

MaxWithIndex halfMaxWithIndex(std::span<const std::uint16_t> halves, HalfScan scan) {
    switch (scan) {
#ifdef ACCEL_HAVE_F16C_PATH
        case HalfScan::avx512:
            if (hasAvx512()) return halfMaxAvx512(halves.data(), halves.size());
            break;
        case HalfScan::f16c:
            if (hasF16c()) return halfMaxF16c(halves.data(), halves.size());
            break;
#endif
        case HalfScan::portable:
            return halfMaxPortable(halves);
        default:
            break;
    }
    throw std::invalid_argument("half scan not available on this processor");
}

}  // namespace platform::accel
