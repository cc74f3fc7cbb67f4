/*
 * Provides float vector kernels. maxWithIndex chooses at run time among an AVX-512 path, an SSE2
 * path and a portable loop, and each finds the maximum first and then the first index equal to it.
 * The elementwise helpers are plain loops guarded by length checks that throw
 * std::invalid_argument naming the function. Dot products, strided copies and matrix products go
 * to CBLAS, which counts in int, so long vectors are split into kBlasChunk pieces and dimensions
 * above that limit are rejected.
 */
#include "accel/Vector.hpp"

#include "accel/CpuFeatures.hpp"

#include <cblas.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define ACCEL_HAVE_AVX512_MAX 1
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace platform::accel {
namespace {

void requireSameSize(std::size_t a, std::size_t b, const char* what) {
    if (a != b) {
        throw std::invalid_argument(std::string(what) + ": length mismatch (" + std::to_string(a) +
                                    " vs " + std::to_string(b) + ")");
    }
}

// BLAS takes int lengths; larger vectors are handed over in pieces by the callers below.
constexpr std::size_t kBlasChunk = static_cast<std::size_t>(std::numeric_limits<int>::max());

#ifdef ACCEL_HAVE_AVX512_MAX
using detail::hasAvx512;

// The largest number among the first `whole` values (a multiple of 64), -infinity when there is
// none; then the first index from `from` on holding `best`, or `count` when none does. vmaxps
// hands back its second operand when the first is NaN, so NaN never wins.
constexpr __mmask16 kAllLanes = 0xFFFF;

// Four accumulators make four independent max chains per 64-element step, so no vmaxps waits on
// the one before. They are folded pairwise and then lane by lane as scalars.
__attribute__((target("avx512f"))) float largestAvx512(const float* in, std::size_t whole) {
    const __m512 negInf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    __m512 m0 = negInf, m1 = negInf, m2 = negInf, m3 = negInf;
    for (std::size_t i = 0; i < whole; i += 64) {
        m0 = _mm512_maskz_max_ps(kAllLanes, _mm512_loadu_ps(in + i), m0);
        m1 = _mm512_maskz_max_ps(kAllLanes, _mm512_loadu_ps(in + i + 16), m1);
        m2 = _mm512_maskz_max_ps(kAllLanes, _mm512_loadu_ps(in + i + 32), m2);
        m3 = _mm512_maskz_max_ps(kAllLanes, _mm512_loadu_ps(in + i + 48), m3);
    }
    m0 = _mm512_maskz_max_ps(kAllLanes, _mm512_maskz_max_ps(kAllLanes, m0, m1),
                             _mm512_maskz_max_ps(kAllLanes, m2, m3));
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, m0);
    float best = -std::numeric_limits<float>::infinity();
    // A lane that only ever saw NaN stays at -infinity, so an all-NaN input leaves best at
    // -infinity.
    for (const float lane : lanes) best = lane > best ? lane : best;
    return best;
}

__attribute__((target("avx512f"))) std::size_t firstEqualAvx512(const float* in, std::size_t count,
                                                                float best) {
    const __m512 target = _mm512_set1_ps(best);
    std::size_t j = 0;
    for (; j + 16 <= count; j += 16) {
        // _CMP_EQ_OQ is false for NaN and treats -0 and +0 as equal. __builtin_ctz of the nonzero
        // mask gives the lowest matching lane; for example, mask 0b0100 gives lane 2.
        const __mmask16 equal = _mm512_cmp_ps_mask(_mm512_loadu_ps(in + j), target, _CMP_EQ_OQ);
        if (equal != 0) return j + static_cast<std::size_t>(__builtin_ctz(equal));
    }
    for (; j < count; ++j) {
        if (in[j] == best) return j;
    }
    // Returning count means no element equals best. This happens when best stayed -infinity and no
    // element is -infinity, as with empty or all-NaN input.
    return count;
}
#endif

}  // namespace

MaxWithIndex maxWithIndex(std::span<const float> values) {
#if defined(__SSE2__)
    // Two passes: the maximum in four independent accumulators, then the first element equal to
    // it. maxps hands back its second operand when the first is NaN, so NaN never wins.
    const float* in = values.data();
    const std::size_t n = values.size();
    const float negInf = -std::numeric_limits<float>::infinity();
#ifdef ACCEL_HAVE_AVX512_MAX
    if (hasAvx512()) {
        // The same two passes, sixteen lanes wide.
        const std::size_t whole = n / 64 * 64;
        // For example, n = 100 gives whole = 64, and elements 64 to 99 are folded in by the scalar
        // loop below.
        float best = whole > 0 ? largestAvx512(in, whole) : negInf;
        for (std::size_t i = whole; i < n; ++i) best = in[i] > best ? in[i] : best;
        const std::size_t index = firstEqualAvx512(in, n, best);
        // Reporting in[index] rather than best keeps the sign of a zero: when a -0 comes first, it
        // is reported as -0.
        return index < n ? MaxWithIndex{in[index], index} : MaxWithIndex{negInf, 0};
    }
#endif
    __m128 m0 = _mm_set1_ps(negInf);
    __m128 m1 = m0, m2 = m0, m3 = m0;
    std::size_t i = 0;
    // Sixteen elements per step across four accumulators; the remaining n mod 16 are folded in
    // after the lanes are combined.
    for (; i + 16 <= n; i += 16) {
        m0 = _mm_max_ps(_mm_loadu_ps(in + i), m0);
        m1 = _mm_max_ps(_mm_loadu_ps(in + i + 4), m1);
        m2 = _mm_max_ps(_mm_loadu_ps(in + i + 8), m2);
        m3 = _mm_max_ps(_mm_loadu_ps(in + i + 12), m3);
    }
    m0 = _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, m0);
    float best = negInf;
    for (const float lane : lanes) best = lane > best ? lane : best;
    for (; i < n; ++i) best = in[i] > best ? in[i] : best;

    const __m128 target = _mm_set1_ps(best);
    // The search restarts from 0, because the pass above records only the maximum's value and not
    // where it first appeared.
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const int equal = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(in + j), target));
        if (equal != 0) {
            const std::size_t index = j + static_cast<std::size_t>(__builtin_ctz(equal));
            return {in[index], index};
        }
    }
    for (; j < n; ++j) {
        if (in[j] == best) return {in[j], j};
    }
    // Reached only when best is still -infinity and no element equals it, as with empty or all-NaN
    // input.
    return {negInf, 0};
#else
    // Two passes that the compiler vectorises: the largest value in eight lanes (NaN never
    // replaces a lane's value), then the first index holding it.
    constexpr std::size_t kLanes = 8;
    float lanes[kLanes];
    std::fill(std::begin(lanes), std::end(lanes), -std::numeric_limits<float>::infinity());
    // For example, 21 values give whole = 16, leaving 5 for the scalar tail.
    const std::size_t whole = values.size() - values.size() % kLanes;
    for (std::size_t i = 0; i < whole; i += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j) {
            const float v = values[i + j];
            lanes[j] = v > lanes[j] ? v : lanes[j];
        }
    }
    float best = -std::numeric_limits<float>::infinity();
    for (const float lane : lanes) best = lane > best ? lane : best;
    for (std::size_t i = whole; i < values.size(); ++i) best = values[i] > best ? values[i] : best;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == best) return {best, i};
    }
    return {-std::numeric_limits<float>::infinity(), 0};
#endif
}

MaxWithIndex minWithIndex(std::span<const float> values) {
    MaxWithIndex best{std::numeric_limits<float>::infinity(), 0};
    bool found = false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The found flag lets the first +infinity be taken at its own index. Without it, {NaN,
        // +infinity} would report index 0, the NaN; with it the result is {+infinity, 1}. NaN
        // never compares less, so empty or all-NaN input gives {+infinity, 0}.
        if (values[i] < best.value || (!found && values[i] == best.value)) {
            best = {values[i], i};
            found = true;
        }
    }
    return best;
}

float sum(std::span<const float> values) {
    float total = 0.0f;
    for (float v : values) total += v;
    return total;
}

float mean(std::span<const float> values) {
    // An empty span gives 0 instead of dividing 0 by 0.
    return values.empty() ? 0.0f : sum(values) / static_cast<float>(values.size());
}

float sumOfSquares(std::span<const float> values) { return dot(values, values); }

float dot(std::span<const float> a, std::span<const float> b) {
    requireSameSize(a.size(), b.size(), "dot");
    float total = 0.0f;
    // Each piece holds at most INT_MAX elements, and the partial products are added in float. An
    // empty pair skips the loop and returns 0.
    for (std::size_t off = 0; off < a.size(); off += kBlasChunk) {
        const auto n = static_cast<int>(std::min(kBlasChunk, a.size() - off));
        total += cblas_sdot(n, a.data() + off, 1, b.data() + off, 1);
    }
    return total;
}

void fill(std::span<float> out, float value) { std::fill(out.begin(), out.end(), value); }

void scale(std::span<const float> in, float factor, std::span<float> out) {
    requireSameSize(in.size(), out.size(), "scale");
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] * factor;
}

void add(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    requireSameSize(a.size(), b.size(), "add");
    requireSameSize(a.size(), out.size(), "add");
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
}

void multiply(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    requireSameSize(a.size(), b.size(), "multiply");
    requireSameSize(a.size(), out.size(), "multiply");
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] * b[i];
}

void square(std::span<const float> in, std::span<float> out) {
    requireSameSize(in.size(), out.size(), "square");
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] * in[i];
}

void squaredMagnitude(std::span<const float> real, std::span<const float> imag,
                      std::span<float> out) {
    requireSameSize(real.size(), imag.size(), "squaredMagnitude");
    requireSameSize(real.size(), out.size(), "squaredMagnitude");
    for (std::size_t i = 0; i < real.size(); ++i) out[i] = real[i] * real[i] + imag[i] * imag[i];
}

void copyStrided(std::size_t count, const float* src, std::size_t srcStride, float* dst,
                 std::size_t dstStride) {
    // Strides go to BLAS unchanged as int and must be positive. Each piece starts off times the
    // stride into each array; for example, with stride 3 the second piece starts INT_MAX * 3
    // floats in.
    if (srcStride == 0 || dstStride == 0) throw std::invalid_argument("copyStrided: zero stride");
    if (srcStride > kBlasChunk || dstStride > kBlasChunk) {
        throw std::invalid_argument("copyStrided: stride too large");
    }
    for (std::size_t off = 0; off < count; off += kBlasChunk) {
        const auto n = static_cast<int>(std::min(kBlasChunk, count - off));
        cblas_scopy(n, src + off * srcStride, static_cast<int>(srcStride), dst + off * dstStride,
                    static_cast<int>(dstStride));
    }
}

void matrixVectorMultiply(std::span<const float> a, std::size_t rows, std::size_t cols,
                          std::span<const float> x, std::span<float> y) {
    requireSameSize(a.size(), rows * cols, "matrixVectorMultiply matrix");
    requireSameSize(x.size(), cols, "matrixVectorMultiply x");
    requireSameSize(y.size(), rows, "matrixVectorMultiply y");
    // Every dimension reaches BLAS as an int, including cols as the row-major leading dimension.
    if (rows > kBlasChunk || cols > kBlasChunk) {
        throw std::invalid_argument("matrixVectorMultiply: matrix too large");
    }
    // Empty shapes are settled without BLAS: with no rows y is empty, and with no columns every
    // row's product is an empty sum, so y is zeroed.
    if (rows == 0) return;
    if (cols == 0) {
        fill(y, 0.0f);
        return;
    }
    // With beta 0 the earlier contents of y are ignored, so y is output only.
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(rows), static_cast<int>(cols), 1.0f,
                a.data(), static_cast<int>(cols), x.data(), 1, 0.0f, y.data(), 1);
}

void matrixMultiply(std::span<const float> a, std::span<const float> b, std::span<float> c,
                    std::size_t m, std::size_t k, std::size_t n) {
    requireSameSize(a.size(), m * k, "matrixMultiply A");
    requireSameSize(b.size(), k * n, "matrixMultiply B");
    requireSameSize(c.size(), m * n, "matrixMultiply C");
    if (m > kBlasChunk || k > kBlasChunk || n > kBlasChunk) {
        throw std::invalid_argument("matrixMultiply: matrix too large");
    }
    // With m or n at zero C is empty; with k at zero every entry is an empty sum, so C is zeroed.
    if (m == 0 || n == 0) return;
    if (k == 0) {
        fill(c, 0.0f);
        return;
    }
    // Row-major with leading dimensions k, n and n: A is m×k, B is k×n and C is m×n. For example,
    // m=2, k=3, n=4 reads 6 and 12 values and writes 8.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), 1.0f, a.data(), static_cast<int>(k), b.data(),
                static_cast<int>(n), 0.0f, c.data(), static_cast<int>(n));
}

void naturalLog(std::span<const float> in, std::span<float> out) {
    requireSameSize(in.size(), out.size(), "naturalLog");
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = std::log(in[i]);
}

void log10(std::span<const float> in, std::span<float> out) {
    requireSameSize(in.size(), out.size(), "log10");
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = std::log10(in[i]);
}

void clip(std::span<const float> in, float low, float high, std::span<float> out) {
    requireSameSize(in.size(), out.size(), "clip");
    // The negated form also throws when either bound is NaN, since every comparison with NaN is
    // false.
    if (!(low <= high)) throw std::invalid_argument("clip: low bound above high bound");
    // A NaN input passes through unchanged, because std::max and std::min return their first
    // argument when the comparison is false.
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = std::min(std::max(in[i], low), high);
}

void addScalar(std::span<const float> in, float value, std::span<float> out) {
    requireSameSize(in.size(), out.size(), "addScalar");
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] + value;
}

void preEmphasis(std::span<const float> in, float coefficient, float previous,
                 std::span<float> out) {
    requireSameSize(in.size(), out.size(), "preEmphasis");
    // The input sample is read before its slot is written, so in-place use is safe.
    for (std::size_t i = 0; i < in.size(); ++i) {
        const float sample = in[i];
        // previous is the caller's sample before in[0], which lets blocks be chained. For example,
        // coefficient 0.97, previous 0 and input {1, 2} give out = {1, 1.03}.
        out[i] = sample - coefficient * previous;
        previous = sample;
    }
}

}  // namespace platform::accel
