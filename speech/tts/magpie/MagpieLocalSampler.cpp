/*
 * Samples one audio code per codebook for a frame. A single-layer causal transformer is fed the
 * projected decoder hidden state, then the embedding of each chosen code, and per-codebook heads
 * give logits. Those logits go through optional classifier-free guidance, token bans, top-k
 * filtering and a temperature softmax. Randomness comes from a 32-bit Mersenne Twister that
 * MagpieSamplerRng wraps, seeded from the low 32 bits of a given seed or from system random bytes.
 * MagpieLocalTransformer checks every weight size at construction, so forward, inputProjection and
 * codebookLogits can size and index buffers without further checks; bad sizes or arguments throw
 * std::invalid_argument.
 */
#include "sonaveil/tts/magpie/MagpieLocalSampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "accel/Vector.hpp"
#include "accel/VectorExtras.hpp"
#include "sonaveil/foundation/SystemRandom.hpp"

namespace sonaveil {

namespace accel = platform::accel;
using accel::Transpose;

namespace {

// Written over banned or filtered logits so that exp later gives them exactly zero weight.
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Every validation failure in this file goes through here and surfaces as std::invalid_argument.
[[noreturn]] void refuseSampler(const std::string& what) { throw std::invalid_argument(what); }

// A negative expected count always fails, rather than being cast to a huge size_t that might
// happen to match.
void requireSamplerSize(std::size_t actual, std::int64_t expected, const char* what) {
    if (expected < 0 || actual != static_cast<std::size_t>(expected)) {
        refuseSampler(std::string(what) + " holds " + std::to_string(actual) +
                      " values, expected " + std::to_string(expected));
    }
}

// Binary search of the first cumulative sum above u; at most the last index.
std::size_t firstAbove(const std::vector<double>& cumulative, double u) {
    // Finds the smallest index whose cumulative sum is strictly greater than u. For example,
    // cumulative {1, 3, 3, 6} with u = 3 gives index 3, skipping the zero-weight slot at index 2.
    // Callers pass a non-empty vector, since size() - 1 would wrap otherwise.
    std::size_t lo = 0, hi = cumulative.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (u < cumulative[mid]) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    // If u reaches the last sum, lo ends at size() and is clamped to the last index.
    return std::min(lo, cumulative.size() - 1);
}

// 53 bits from two draws, as ((a >> 5) * 2^26 + (b >> 6)) * 2^-53.
double uniformFrom(std::uint32_t a, std::uint32_t b) {
    // The top 27 bits of a and the top 26 bits of b form a 53-bit integer, so every result is
    // exact in a double and lies in [0, 1), with a largest value of 1 - 2^-53.
    return (static_cast<double>(b >> 6) + static_cast<double>(a >> 5) * 67108864.0) *
           (1.0 / 9007199254740992.0);
}

}  // namespace

// --- MT19937 ------------------------------------------------------------------------------------

void MagpieMT19937::seed(std::uint32_t seed) noexcept {
    // Each word is derived from the previous one and its index, so equal seeds always give equal
    // streams.
    mt_[0] = seed;
    for (std::uint32_t i = 1; i < stateSize; ++i) {
        mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + i;
    }
    // Marking the state as used up makes the first nextUInt32 call regenerate before producing any
    // output.
    mti_ = stateSize;
}

// Twists every word in place. Once k + 397 reaches stateSize, the modulo wrap reads words already
// rewritten earlier in this same pass.
void MagpieMT19937::regenerate() noexcept {
    for (std::size_t k = 0; k < stateSize; ++k) {
        // Joins the top bit of the current word with the low 31 bits of the next one.
        const std::uint32_t y = (mt_[k] & 0x80000000u) | (mt_[(k + 1) % stateSize] & 0x7FFFFFFFu);
        mt_[k] = mt_[(k + 397) % stateSize] ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908B0DFu : 0u);
    }
    mti_ = 0;
}

std::uint32_t MagpieMT19937::nextUInt32() noexcept {
    // Refills the whole state block lazily, only once all of its words have been consumed.
    if (mti_ >= static_cast<std::int64_t>(stateSize)) regenerate();
    std::uint32_t y = mt_[static_cast<std::size_t>(mti_++)];
    // Tempering: the shifts and masks mix the state bits, so the raw state word itself is never
    // returned.
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

std::uint64_t MagpieMT19937::nextUInt64() noexcept {
    // The first draw fills the low half and the second fills the high half, so swapping them
    // changes every value.
    const std::uint64_t low = nextUInt32();
    const std::uint64_t high = nextUInt32();
    return low | (high << 32);
}

double MagpieMT19937::nextDouble() noexcept {
    // Each double consumes two 32-bit draws, which advances the stream twice as far as one
    // nextUInt32 call.
    const std::uint32_t a = nextUInt32();
    const std::uint32_t b = nextUInt32();
    return uniformFrom(a, b);
}

// Draws an index with probability proportional to its weight. Negative weights count as zero, and
// an empty span throws.
std::size_t MagpieMT19937::sampleIndex(std::span<const double> weights) {
    if (weights.empty()) refuseSampler("sampleIndex needs at least one weight");
    std::vector<double> cumulative(weights.size());
    double total = 0.0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        total += std::max(weights[i], 0.0);
        cumulative[i] = total;
    }
    // A zero, all-negative or NaN total skips the random draw and returns the last index, so the
    // stream does not advance.
    if (!(total > 0.0)) return weights.size() - 1;
    // Scaling a [0, 1) draw by the total avoids having to normalise the weights first.
    return firstAbove(cumulative, total * nextDouble());
}

// --- Random source ------------------------------------------------------------------------------

namespace {

// A given seed keeps only its low 32 bits, so seeds that differ only above bit 31 give the same
// stream.
std::uint32_t magpieSeedWord(std::optional<std::uint64_t> seed) {
    if (seed) return static_cast<std::uint32_t>(*seed & 0xFFFFFFFFu);
    // Without a seed, four system random bytes are assembled little-endian into the seed word.
    std::uint8_t bytes[4];
    fillSystemRandom(bytes, sizeof bytes);
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}

}  // namespace

MagpieSamplerRng::MagpieSamplerRng(std::optional<std::uint64_t> seed) : mt_(magpieSeedWord(seed)) {}

// Works like MagpieMT19937::sampleIndex but takes float probabilities, and returns -1 on empty
// input instead of throwing.
std::int64_t MagpieSamplerRng::sampleIndex(std::span<const float> probabilities) {
    if (probabilities.empty()) return -1;
    std::vector<double> cumulative(probabilities.size());
    // Sums accumulate in float, and the draw is scaled by that same float total, so the last
    // cumulative entry equals the scale exactly.
    float total = 0.0f;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        total += std::max(probabilities[i], 0.0f);
        cumulative[i] = static_cast<double>(total);
    }
    // A non-positive or NaN total returns the last index without consuming any random draws.
    if (!(total > 0.0f)) return static_cast<std::int64_t>(probabilities.size() - 1);
    // Takes two draws in the same order nextDouble uses, so both samplers advance the stream
    // identically.
    const std::uint32_t a = mt_.nextUInt32();
    const std::uint32_t b = mt_.nextUInt32();
    const double u = uniformFrom(a, b) * static_cast<double>(total);
    return static_cast<std::int64_t>(firstAbove(cumulative, u));
}

// --- Local transformer --------------------------------------------------------------------------

MagpieLocalTransformer::MagpieLocalTransformer(MagpieLocalTransformerWeights weights)
    : weights_(std::move(weights)) {
    // Validates every dimension and every weight buffer up front, so the other methods can rely on
    // these fields alone.
    const auto& w = weights_;
    const std::pair<const char*, std::int64_t> dims[] = {
        {"localDim", w.localDim},         {"dModel", w.dModel},
        {"ffnDim", w.ffnDim},             {"maxPositions", w.maxPositions},
        {"numCodesPerCodebook", w.numCodesPerCodebook},
    };
    // Each dimension stays far below the point where the products below could overflow.
    constexpr std::int64_t kLimit = std::int64_t{1} << 20;
    for (const auto& [name, value] : dims) {
        if (value < 1 || value > kLimit) {
            refuseSampler(std::string("local transformer ") + name + " must be between 1 and " +
                          std::to_string(kLimit) + ", got " + std::to_string(value));
        }
    }
    // Only numCodebooks may be zero; in that case the sampler produces an empty code list.
    if (w.numCodebooks < 0 || w.numCodebooks > kLimit) {
        refuseSampler("local transformer numCodebooks must be between 0 and " +
                      std::to_string(kLimit) + ", got " + std::to_string(w.numCodebooks));
    }
    // Sizes follow how the products read them: each matrix holds one row per output of
    // input-length values. For example, saQkvWeight is 3 * localDim rows of localDim values.
    const std::int64_t d = w.localDim;
    requireSamplerSize(w.inProjWeight.size(), d * w.dModel, "inProjWeight");
    requireSamplerSize(w.inProjBias.size(), d, "inProjBias");
    requireSamplerSize(w.posEmbedding.size(), w.maxPositions * d, "posEmbedding");
    requireSamplerSize(w.norm1Weight.size(), d, "norm1Weight");
    requireSamplerSize(w.norm2Weight.size(), d, "norm2Weight");
    requireSamplerSize(w.saQkvWeight.size(), 3 * d * d, "saQkvWeight");
    requireSamplerSize(w.saOWeight.size(), d * d, "saOWeight");
    requireSamplerSize(w.ffnConv1Weight.size(), w.ffnDim * d, "ffnConv1Weight");
    requireSamplerSize(w.ffnConv2Weight.size(), d * w.ffnDim, "ffnConv2Weight");
    requireSamplerSize(w.outProjWeights.size(), w.numCodebooks, "outProjWeights");
    requireSamplerSize(w.outProjBiases.size(), w.numCodebooks, "outProjBiases");
    // Each codebook has its own output head, giving numCodesPerCodebook logits.
    for (std::int64_t c = 0; c < w.numCodebooks; ++c) {
        requireSamplerSize(w.outProjWeights[static_cast<std::size_t>(c)].size(),
                    w.numCodesPerCodebook * d, "an outProjWeights head");
        requireSamplerSize(w.outProjBiases[static_cast<std::size_t>(c)].size(), w.numCodesPerCodebook,
                    "an outProjBiases head");
    }
}

// Normalises each row of localDim values to zero mean and unit population variance, with epsilon
// 1e-5, then multiplies by weight; there is no bias term. A rowCount of zero gives an empty
// result.
std::vector<float> MagpieLocalTransformer::layerNorm(std::span<const float> rows,
                                                     std::int64_t rowCount,
                                                     std::span<const float> weight) const {
    const auto d = static_cast<std::size_t>(weights_.localDim);
    if (rowCount < 0) refuseSampler("layerNorm row count is negative");
    requireSamplerSize(rows.size(), rowCount * weights_.localDim, "layerNorm input");
    requireSamplerSize(weight.size(), weights_.localDim, "layerNorm weight");
    // Works on a copy so the input span is left untouched, then edits each row of the copy in
    // place.
    std::vector<float> out(rows.begin(), rows.end());
    for (std::size_t r = 0; r < static_cast<std::size_t>(rowCount); ++r) {
        const std::span<float> y(out.data() + r * d, d);
        const float mean = accel::mean(y);
        accel::addScalar(y, -mean, y);
        // The mean has already been subtracted, so the sum of squares of y divided by d is the
        // variance.
        const float variance = accel::sumOfSquares(y) / static_cast<float>(d);
        accel::scale(y, 1.0f / std::sqrt(variance + 0.00001f), y);
        accel::multiply(y, weight, y);
    }
    return out;
}

// Applies the tanh form of GELU in place: 0.5 * v * (1 + tanh(c * (v + 0.044715 * v^3))), with c
// being the constant shown. The tanh argument goes into a separate buffer so the tanh runs as one
// vectorised pass.
void MagpieLocalTransformer::gelu(std::span<float> values) {
    std::vector<float> t(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float v = values[i];
        float s = v * v;
        s = s * v;
        s = s * 0.044715f;
        s = s + v;
        t[i] = s * 0.7978846f;
    }
    accel::tanh(t, t);
    for (std::size_t i = 0; i < values.size(); ++i) {
        float u = t[i] + 1.0f;
        u = u * values[i];
        values[i] = u * 0.5f;
    }
}

// Runs one pre-norm transformer block over the first length rows of sequence. The block is
// single-head causal self-attention followed by a GELU feed-forward, each added back residually.
// It returns length rows of localDim values.
std::vector<float> MagpieLocalTransformer::forward(std::span<const float> sequence,
                                                   std::int64_t length) const {
    const auto& w = weights_;
    if (length < 1 || length > w.maxPositions) {
        refuseSampler("local transformer length must be between 1 and " +
                      std::to_string(w.maxPositions) + ", got " + std::to_string(length));
    }
    const auto d = static_cast<std::size_t>(w.localDim);
    const auto f = static_cast<std::size_t>(w.ffnDim);
    const auto n = static_cast<std::size_t>(length);
    // Any extra trailing values in sequence are ignored.
    if (sequence.size() < n * d) {
        refuseSampler("local transformer input holds " + std::to_string(sequence.size()) +
                      " values, fewer than " + std::to_string(n * d));
    }
    std::vector<float> x(sequence.begin(), sequence.begin() + static_cast<std::ptrdiff_t>(n * d));
    // Position t adds row t of the position table, which is why length may not exceed
    // maxPositions.
    accel::add(x, std::span<const float>(w.posEmbedding).first(n * d), x);

    const std::vector<float> h = layerNorm(x, length, w.norm1Weight);
    // One product yields each row as [q | k | v], which the loop below splits into three
    // n-by-localDim matrices.
    std::vector<float> qkv(n * 3 * d);
    accel::matrixMultiply(h, Transpose::no, w.saQkvWeight, Transpose::yes, qkv, n, d, 3 * d);
    std::vector<float> q(n * d), k(n * d), v(n * d);
    for (std::size_t t = 0; t < n; ++t) {
        const float* row = qkv.data() + t * 3 * d;
        std::copy(row, row + d, q.begin() + static_cast<std::ptrdiff_t>(t * d));
        std::copy(row + d, row + 2 * d, k.begin() + static_cast<std::ptrdiff_t>(t * d));
        std::copy(row + 2 * d, row + 3 * d, v.begin() + static_cast<std::ptrdiff_t>(t * d));
    }
    std::vector<float> scores(n * n);
    accel::matrixMultiply(q, Transpose::no, k, Transpose::yes, scores, n, d, n);
    // Scores are divided by sqrt(localDim); for example, a localDim of 64 scales them by 0.125.
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
    accel::scale(scores, scale, scores);
    // Causal softmax per row: row i attends only to positions 0..i and subtracts the row maximum
    // before exp. Later positions are zeroed so the product with v ignores them.
    for (std::size_t i = 0; i < n; ++i) {
        float* row = scores.data() + i * n;
        float m = row[0];
        for (std::size_t j = 1; j <= i; ++j) m = std::max(m, row[j]);
        float total = 0.0f;
        for (std::size_t j = 0; j <= i; ++j) {
            row[j] = std::exp(row[j] - m);
            total += row[j];
        }
        for (std::size_t j = i + 1; j < n; ++j) row[j] = 0.0f;
        // Guarded so that a zero sum leaves the row unnormalised instead of dividing by zero.
        if (total > 0.0f) {
            const float inverse = 1.0f / total;
            for (std::size_t j = 0; j <= i; ++j) row[j] *= inverse;
        }
    }
    std::vector<float> mixed(n * d), attended(n * d);
    // mixed holds the attention-weighted values, which are then projected through saOWeight and
    // added to the residual stream.
    accel::matrixMultiply(scores, Transpose::no, v, Transpose::no, mixed, n, n, d);
    accel::matrixMultiply(mixed, Transpose::no, w.saOWeight, Transpose::yes, attended, n, d, d);
    accel::add(x, attended, x);

    // Second residual branch: normalise, expand to ffnDim, apply GELU, project back to localDim,
    // then add.
    const std::vector<float> h2 = layerNorm(x, length, w.norm2Weight);
    std::vector<float> hidden(n * f);
    accel::matrixMultiply(h2, Transpose::no, w.ffnConv1Weight, Transpose::yes, hidden, n, d, f);
    gelu(hidden);
    std::vector<float> back(n * d);
    accel::matrixMultiply(hidden, Transpose::no, w.ffnConv2Weight, Transpose::yes, back, n, f, d);
    accel::add(x, back, x);
    return x;
}

// Maps a dModel vector to localDim. y starts as the bias, so the multiply-add leaves bias plus
// inProjWeight times v.
std::vector<float> MagpieLocalTransformer::inputProjection(std::span<const float> v) const {
    requireSamplerSize(v.size(), weights_.dModel, "inputProjection input");
    std::vector<float> y = weights_.inProjBias;
    accel::matrixVectorMultiplyAdd(weights_.inProjWeight, static_cast<std::size_t>(weights_.localDim),
                                   static_cast<std::size_t>(weights_.dModel), v, y);
    return y;
}

// Applies the head of the given codebook to one localDim state, giving numCodesPerCodebook logits
// that start from that head's bias.
std::vector<float> MagpieLocalTransformer::codebookLogits(std::span<const float> h,
                                                          std::int64_t codebook) const {
    requireSamplerSize(h.size(), weights_.localDim, "codebookLogits input");
    if (codebook < 0 || codebook >= weights_.numCodebooks) {
        refuseSampler("codebook " + std::to_string(codebook) + " is not below " +
                      std::to_string(weights_.numCodebooks));
    }
    const auto c = static_cast<std::size_t>(codebook);
    std::vector<float> y = weights_.outProjBiases[c];
    accel::matrixVectorMultiplyAdd(weights_.outProjWeights[c],
                                   static_cast<std::size_t>(weights_.numCodesPerCodebook),
                                   static_cast<std::size_t>(weights_.localDim), h, y);
    return y;
}

// --- Sampler ------------------------------------------------------------------------------------

MagpieLocalSampler::MagpieLocalSampler(MagpieLocalTransformer lt,
                                       std::vector<std::vector<float>> audioEmbeddings)
    : lt_(std::move(lt)), audioEmbeddings_(std::move(audioEmbeddings)) {
    // Each codebook needs a table of numCodesPerCodebook rows of dModel values; the sampled code
    // selects the row that feeds the next position.
    const auto& w = lt_.weights();
    requireSamplerSize(audioEmbeddings_.size(), w.numCodebooks, "audio embeddings");
    for (const auto& table : audioEmbeddings_) {
        requireSamplerSize(table.size(), w.numCodesPerCodebook * w.dModel, "an audio embedding table");
    }
    // Codebook c runs the layer over c + 1 positions.
    if (w.numCodebooks > w.maxPositions) {
        refuseSampler(std::to_string(w.numCodebooks) + " codebooks need more than the " +
                      std::to_string(w.maxPositions) + " positions of the local transformer");
    }
}

// Returns the k-th largest value using a size-k min-heap: the first k values seed the heap, and
// each later value that beats the root replaces it and sifts down. For example, {5, 1, 4, 2} with
// k = 2 seeds {1, 5}; then 4 replaces 1 and 2 is skipped, giving 4. Ties count separately, so {3,
// 3, 1} with k = 2 gives 3.
float MagpieLocalSampler::kthLargest(std::span<const float> values, std::int64_t k) {
    if (k < 1 || static_cast<std::size_t>(k) > values.size()) {
        refuseSampler("kthLargest needs k between 1 and " + std::to_string(values.size()) +
                      ", got " + std::to_string(k));
    }
    const auto slots = static_cast<std::size_t>(k);
    std::vector<float> heap;
    heap.reserve(slots);
    for (std::size_t i = 0; i < slots; ++i) {
        heap.push_back(values[i]);
        std::size_t child = heap.size() - 1;
        while (child > 0) {
            const std::size_t parent = (child - 1) / 2;
            if (!(heap[child] < heap[parent])) break;
            std::swap(heap[child], heap[parent]);
            child = parent;
        }
    }
    for (std::size_t i = slots; i < values.size(); ++i) {
        if (!(values[i] > heap[0])) continue;
        heap[0] = values[i];
        std::size_t parent = 0;
        for (;;) {
            const std::size_t left = 2 * parent + 1, right = left + 1;
            std::size_t smallest = parent;
            if (left < slots && heap[left] < heap[smallest]) smallest = left;
            if (right < slots && heap[right] < heap[smallest]) smallest = right;
            if (smallest == parent) break;
            std::swap(heap[parent], heap[smallest]);
            parent = smallest;
        }
    }
    return heap[0];
}

// When 0 < topK < n, keeps exactly topK logits and sets the rest to minus infinity; a topK of zero
// or below, or of at least n, keeps all of them. It then applies temperature, takes a softmax and
// draws an index from rng.
std::int64_t MagpieLocalSampler::sampleTopK(std::vector<float> logits, std::int64_t topK,
                                            float temperature, MagpieSamplerRng& rng) {
    const std::size_t n = logits.size();
    // The fallback looks at the logits as given.
    const std::size_t firstMax = accel::maxWithIndex(logits).index;
    if (topK > 0 && static_cast<std::size_t>(topK) < n) {
        const float threshold = kthLargest(logits, topK);
        std::int64_t above = 0;
        for (const float v : logits) above += v > threshold ? 1 : 0;
        // Ties at the threshold are kept in index order until the allowance runs out. For example,
        // {2, 5, 5, 1} with topK 1 keeps index 1 and drops index 2.
        std::int64_t allowance = topK - above;
        for (float& v : logits) {
            if (v > threshold) continue;
            if (v == threshold && allowance > 0) {
                --allowance;
                continue;
            }
            v = kMinusInfinity;
        }
    }
    // Temperatures below 1e-8, including zero and negative ones, are clamped so the division stays
    // finite; a tiny temperature makes the draw close to argmax.
    const float t = temperature >= 1e-8f ? temperature : 1e-8f;
    for (float& v : logits) v /= t;
    // Subtracting the maximum makes the largest term exp(0) = 1, so large logits cannot overflow
    // the sum.
    const float m = n == 0 ? 0.0f : accel::maxWithIndex(logits).value;
    float total = 0.0f;
    for (float& v : logits) {
        v = std::exp(v - m);
        total += v;
    }
    // A zero or non-finite total falls back to firstMax instead of drawing. This happens, for
    // example, when every logit is minus infinity, because max - max is then NaN.
    if (total > 0.0f && std::isfinite(total)) {
        accel::scale(logits, 1.0f / total, logits);
        return rng.sampleIndex(logits);
    }
    return n <= 1 ? 0 : static_cast<std::int64_t>(firstMax);
}

// Draws numCodebooks codes one after another for one frame. The input starts as the projected
// hidden state, and after each code that code's embedding is projected and appended, so codebook c
// sees c + 1 positions. The whole sequence is re-run through forward at each step, and only the
// output at the last position feeds that codebook's head.
std::vector<std::int32_t> MagpieLocalSampler::sampleCodes(
    std::span<const float> hidden, std::optional<std::span<const float>> uncondHidden,
    bool forbidEos, const MagpieSynthesisOptions& options, MagpieSamplerRng& rng) const {
    const auto& w = lt_.weights();
    const auto d = static_cast<std::size_t>(w.localDim);
    const auto dModel = static_cast<std::size_t>(w.dModel);
    requireSamplerSize(hidden.size(), w.dModel, "hidden state");
    // Guidance is skipped when cfgScale is exactly 1, because the blend would then reduce to the
    // conditional logits and the unconditional pass would be wasted.
    const bool guided = uncondHidden.has_value() && options.cfgScale != 1.0f;
    if (guided) requireSamplerSize(uncondHidden->size(), w.dModel, "unconditional hidden state");

    std::vector<float> cond = lt_.inputProjection(hidden);
    std::vector<float> uncond;
    if (guided) uncond = lt_.inputProjection(*uncondHidden);
    std::vector<std::int32_t> forbidden;
    // EOS-forbidden tokens are banned only when forbidEos is set, while forbiddenAudioTokens are
    // banned at every step; ids outside a head's range are ignored below.
    if (forbidEos) forbidden.assign(eosForbiddenTokens.begin(), eosForbiddenTokens.end());
    forbidden.insert(forbidden.end(), forbiddenAudioTokens.begin(), forbiddenAudioTokens.end());

    std::vector<std::int32_t> codes;
    codes.reserve(static_cast<std::size_t>(w.numCodebooks));
    const float cfg = options.cfgScale;
    for (std::int64_t c = 0; c < w.numCodebooks; ++c) {
        const std::vector<float> out = lt_.forward(cond, c + 1);
        std::vector<float> logits =
            lt_.codebookLogits(std::span<const float>(out).last(d), c);
        if (guided) {
            const std::vector<float> outU = lt_.forward(uncond, c + 1);
            const std::vector<float> logitsU =
                lt_.codebookLogits(std::span<const float>(outU).last(d), c);
            for (std::size_t i = 0; i < logits.size(); ++i) {
                // Linear blend uncond + cfg * (cond - uncond); for example, cfg 2, cond 3 and
                // uncond 1 give 5.
                logits[i] = logitsU[i] * (1.0f - cfg) + logits[i] * cfg;
            }
        }
        // Bans are applied after guidance, so the blend cannot bring a banned token back.
        for (const std::int32_t id : forbidden) {
            if (id >= 0 && static_cast<std::size_t>(id) < logits.size()) {
                logits[static_cast<std::size_t>(id)] = kMinusInfinity;
            }
        }
        const std::int64_t code = sampleTopK(std::move(logits), options.topK, options.temperature,
                                             rng);
        codes.push_back(static_cast<std::int32_t>(code));
        if (c + 1 == w.numCodebooks) break;  // nothing reads the last code's position
        // sampleTopK returns an index into this head's numCodesPerCodebook logits, so the selected
        // row lies within codebook c's table.
        const std::span<const float> embedding(
            audioEmbeddings_[static_cast<std::size_t>(c)].data() +
                static_cast<std::size_t>(code) * dModel,
            dModel);
        const std::vector<float> p = lt_.inputProjection(embedding);
        cond.insert(cond.end(), p.begin(), p.end());
        // Both branches append the same embedding, so the two sequences keep equal length and
        // differ only at the first position.
        if (guided) uncond.insert(uncond.end(), p.begin(), p.end());
    }
    return codes;
}

}  // namespace sonaveil
