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
#endif

// The largest of the lanes and of the halves in[from, n); NaN never wins.
float maxOfLanesAndRest(std::span<const float> lanes, const std::uint16_t* in, std::size_t from,
                        std::size_t n) {
    float best = -std::numeric_limits<float>::infinity();
    for (const float lane : lanes) best = lane > best ? lane : best;
    for (std::size_t i = from; i < n; ++i) {
        const float v = halfToFloat(in[i]);
        best = v > best ? v : best;
    }
    return best;
}

// The first of the halves in[from, n) equal to best, with its own value (a -0 stays -0);
// {-infinity, 0} when none is (best is then -infinity and nothing is a number).
MaxWithIndex firstEqual(const std::uint16_t* in, std::size_t from, std::size_t n, float best) {
    for (std::size_t i = from; i < n; ++i) {
        if (halfToFloat(in[i]) == best) return {halfToFloat(in[i]), i};
    }
    return {-std::numeric_limits<float>::infinity(), 0};
}

// Every scan makes two passes over the halves, which stay in the first-level cache: the maximum,
// then the first element equal to it. vmaxps hands back its second operand when the first is NaN,
// so a NaN element never replaces a number in the accumulators.
#ifdef ACCEL_HAVE_F16C_PATH
__attribute__((target("avx,f16c"))) MaxWithIndex firstEqualF16c(const std::uint16_t* in,
                                                                std::size_t n, float best) {
    const __m256 target = _mm256_set1_ps(best);
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const int equal = _mm256_movemask_ps(_mm256_cmp_ps(loadHalves(in + j), target, _CMP_EQ_OQ));
        if (equal != 0)
            return firstEqual(in, j + static_cast<std::size_t>(__builtin_ctz(equal)), n, best);
    }
    return firstEqual(in, j, n, best);
}

__attribute__((target("avx,f16c"))) MaxWithIndex halfMaxF16c(const std::uint16_t* in,
                                                             std::size_t n) {
    __m256 m0 = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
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
    return firstEqualF16c(in, n, maxOfLanesAndRest(lanes, in, i, n));
}

// The zero-masked forms with every lane selected are the plain instructions; the plain intrinsics
// start from an undefined register, which this compiler warns about.
constexpr __mmask16 kAllLanes = 0xFFFF;

__attribute__((target("avx512f"))) inline __m512 max16(const std::uint16_t* in, __m512 m) {
    const __m256i halves = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    return _mm512_maskz_max_ps(kAllLanes, _mm512_maskz_cvtph_ps(kAllLanes, halves), m);
}

// The first pass sixteen halves at a time; the second, which stops at the first match, as above.
__attribute__((target("avx512f"))) MaxWithIndex halfMaxAvx512(const std::uint16_t* in,
                                                              std::size_t n) {
    __m512 m0 = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    __m512 m1 = m0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        m0 = max16(in + i, m0);
        m1 = max16(in + i + 16, m1);
    }
    for (; i + 16 <= n; i += 16) m0 = max16(in + i, m0);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, _mm512_maskz_max_ps(kAllLanes, m0, m1));
    return firstEqualF16c(in, n, maxOfLanesAndRest(lanes, in, i, n));
}
#endif

MaxWithIndex halfMaxPortable(std::span<const std::uint16_t> halves) {
    const std::size_t n = halves.size();
    return firstEqual(halves.data(), 0, n, maxOfLanesAndRest({}, halves.data(), 0, n));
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
