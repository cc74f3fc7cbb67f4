#include "accel/Half.hpp"

#include "accel/CpuFeatures.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ACCEL_HAVE_F16C_PATH 1
#endif

namespace platform::accel {
namespace {

void requireSameSize(std::size_t a, std::size_t b) {
    if (a != b) throw std::invalid_argument("half conversion: length mismatch");
}

#ifdef ACCEL_HAVE_F16C_PATH
using detail::hasAvx512;
using detail::hasF16c;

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

// The first of the halves in[from, to) equal to best, with its own value (a -0 stays -0);
// {-infinity, 0} when none is.
MaxWithIndex firstEqual(const std::uint16_t* in, std::size_t from, std::size_t to, float best) {
    for (std::size_t i = from; i < to; ++i) {
        if (halfToFloat(in[i]) == best) return {halfToFloat(in[i]), i};
    }
    return {-std::numeric_limits<float>::infinity(), 0};
}

// The scans read the halves in chunks and note, lane by lane, the maximum and the first chunk that
// reached it; afterwards only the first chunk holding the overall maximum is searched again for
// the first element equal to it. The cost hardly depends on where the maximum lies.
constexpr std::size_t kChunk = 512;

// The maximum, and the range [from, to) in which it first occurs.
struct Located {
    float best;
    std::size_t from;
    std::size_t to;
};

// From each lane's maximum and the number of the first chunk in which the lane reached it.
Located resolveLanes(std::span<const float> maxima, std::span<const float> chunks,
                     std::size_t count) {
    float best = -std::numeric_limits<float>::infinity();
    for (const float m : maxima) best = m > best ? m : best;
    float first = std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < maxima.size(); ++k) {
        if (maxima[k] == best && chunks[k] < first) first = chunks[k];
    }
    const std::size_t from = static_cast<std::size_t>(first) * kChunk;
    return {best, from, std::min(from + kChunk, count)};
}

// One way of scanning: locating the maximum of a run of halves whose length is a multiple of
// `width`, and finding the first element of a range equal to a value.
struct Scanner {
    std::size_t width;
    Located (*locate)(const std::uint16_t* in, std::size_t count);
    MaxWithIndex (*firstEqual)(const std::uint16_t* in, std::size_t from, std::size_t to,
                               float best);
};

MaxWithIndex scanHalves(const std::uint16_t* in, std::size_t n, const Scanner& scanner) {
    const float negInf = -std::numeric_limits<float>::infinity();
    const std::size_t whole = n / scanner.width * scanner.width;
    Located at = whole > 0 ? scanner.locate(in, whole) : Located{negInf, 0, 0};
    for (std::size_t i = whole; i < n; ++i) {
        const float v = halfToFloat(in[i]);
        if (v > at.best) at = {v, i, n};
    }
    // Nothing above -infinity: the first -infinity may lie anywhere (or nothing is a number).
    if (at.best == negInf) at = {negInf, 0, n};
    return scanner.firstEqual(in, at.from, at.to, at.best);
}

Located locatePortable(const std::uint16_t* in, std::size_t count) {
    Located at{-std::numeric_limits<float>::infinity(), 0, 0};
    for (std::size_t i = 0; i < count; ++i) {
        const float v = halfToFloat(in[i]);
        if (v > at.best) at = {v, i, i + 1};
    }
    return at;
}

constexpr Scanner kPortableScanner{1, locatePortable, firstEqual};

// vmaxps hands back its second operand when the first is NaN, so a NaN element never replaces a
// number in the accumulators; an ordered comparison never counts a NaN as raising a maximum.
#ifdef ACCEL_HAVE_F16C_PATH
__attribute__((target("avx,f16c"))) Located locateF16c(const std::uint16_t* in, std::size_t count) {
    const __m256 negInf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    __m256 maxima = negInf;
    __m256 chunks = _mm256_setzero_ps();
    float number = 0.0f;
    for (std::size_t c = 0; c < count; c += kChunk, number += 1.0f) {
        const std::size_t end = std::min(c + kChunk, count);
        __m256 m0 = negInf, m1 = negInf;
        std::size_t i = c;
        for (; i + 16 <= end; i += 16) {
            m0 = _mm256_max_ps(loadHalves(in + i), m0);
            m1 = _mm256_max_ps(loadHalves(in + i + 8), m1);
        }
        if (i < end) m0 = _mm256_max_ps(loadHalves(in + i), m0);
        m0 = _mm256_max_ps(m0, m1);
        const __m256 raised = _mm256_cmp_ps(m0, maxima, _CMP_GT_OQ);
        maxima = _mm256_blendv_ps(maxima, m0, raised);
        chunks = _mm256_blendv_ps(chunks, _mm256_set1_ps(number), raised);
    }
    alignas(32) float laneMaxima[8];
    alignas(32) float laneChunks[8];
    _mm256_store_ps(laneMaxima, maxima);
    _mm256_store_ps(laneChunks, chunks);
    return resolveLanes(laneMaxima, laneChunks, count);
}

__attribute__((target("avx,f16c"))) MaxWithIndex firstEqualF16c(const std::uint16_t* in,
                                                                std::size_t from, std::size_t to,
                                                                float best) {
    const __m256 target = _mm256_set1_ps(best);
    std::size_t j = from;
    for (; j + 8 <= to; j += 8) {
        const int equal = _mm256_movemask_ps(_mm256_cmp_ps(loadHalves(in + j), target, _CMP_EQ_OQ));
        if (equal != 0)
            return firstEqual(in, j + static_cast<std::size_t>(__builtin_ctz(equal)), to, best);
    }
    return firstEqual(in, j, to, best);
}

// The zero-masked forms with every lane selected are the plain instructions; the plain intrinsics
// start from an undefined register, which this compiler warns about.
constexpr __mmask16 kAllLanes = 0xFFFF;

__attribute__((target("avx512f"))) inline __m512 max16(const std::uint16_t* in, __m512 m) {
    const __m256i halves = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    return _mm512_maskz_max_ps(kAllLanes, _mm512_maskz_cvtph_ps(kAllLanes, halves), m);
}

__attribute__((target("avx512f"))) Located locateAvx512(const std::uint16_t* in,
                                                        std::size_t count) {
    const __m512 negInf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    __m512 maxima = negInf;
    __m512 chunks = _mm512_setzero_ps();
    float number = 0.0f;
    for (std::size_t c = 0; c < count; c += kChunk, number += 1.0f) {
        const std::size_t end = std::min(c + kChunk, count);
        __m512 m0 = negInf, m1 = negInf;
        std::size_t i = c;
        for (; i + 32 <= end; i += 32) {
            m0 = max16(in + i, m0);
            m1 = max16(in + i + 16, m1);
        }
        if (i < end) m0 = max16(in + i, m0);
        m0 = _mm512_maskz_max_ps(kAllLanes, m0, m1);
        const __mmask16 raised = _mm512_cmp_ps_mask(m0, maxima, _CMP_GT_OQ);
        maxima = _mm512_mask_mov_ps(maxima, raised, m0);
        chunks = _mm512_mask_mov_ps(chunks, raised, _mm512_set1_ps(number));
    }
    alignas(64) float laneMaxima[16];
    alignas(64) float laneChunks[16];
    _mm512_store_ps(laneMaxima, maxima);
    _mm512_store_ps(laneChunks, chunks);
    return resolveLanes(laneMaxima, laneChunks, count);
}

// The search stops at the first match, so it keeps to eight halves at a time.
constexpr Scanner kAvx512Scanner{16, locateAvx512, firstEqualF16c};
constexpr Scanner kF16cScanner{8, locateF16c, firstEqualF16c};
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
    static const Scanner& fastest = hasAvx512() ? kAvx512Scanner
                                    : hasF16c() ? kF16cScanner
                                                : kPortableScanner;
#else
    static const Scanner& fastest = kPortableScanner;
#endif
    return scanHalves(halves.data(), halves.size(), fastest);
}

MaxWithIndex halfMaxWithIndex(std::span<const std::uint16_t> halves, HalfScan scan) {
    const Scanner* scanner = nullptr;
    switch (scan) {
#ifdef ACCEL_HAVE_F16C_PATH
        case HalfScan::avx512:
            if (hasAvx512()) scanner = &kAvx512Scanner;
            break;
        case HalfScan::f16c:
            if (hasF16c()) scanner = &kF16cScanner;
            break;
#endif
        case HalfScan::portable:
            scanner = &kPortableScanner;
            break;
        default:
            break;
    }
    if (!scanner) throw std::invalid_argument("half scan not available on this processor");
    return scanHalves(halves.data(), halves.size(), *scanner);
}

}  // namespace platform::accel
