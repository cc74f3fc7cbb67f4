/*
 * Checks the small local transformer, its Mersenne Twister generator, the sampler's random source,
 * top-k sampling and whole code-sampling steps. The float layer is compared with a
 * double-precision reference: a pre-norm causal self-attention block and a GELU feed-forward
 * block, each with a residual. Generator tests keep a twin generator in lockstep, so they prove
 * how many 32-bit words each call uses as well as what it returns. sampleCodes is compared with
 * referenceStep, which rebuilds a step from the public pieces. All weights and tables come from
 * fixed seeds, so every expectation repeats exactly.
 */
#include "sonaveil/tts/magpie/MagpieLocalSampler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <concepts>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace sonaveil {
namespace {

// Used to mask logits, both in the reference step and in the degenerate top-k cases.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Deterministic values in [-scale, scale).
std::vector<float> pseudoRandom(std::size_t count, std::uint32_t seed, float scale = 0.5f) {
    // Each buffer has its own seed, so no two weight arrays share values. Every test compares the
    // implementation with a reference fed the same buffers, so no test depends on the exact floats
    // the library's distribution produces.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> out(count);
    for (float& v : out) v = dist(gen);
    return out;
}

// Small but complete weights: width 16 over a decoder width of 12, three codebooks.
MagpieLocalTransformerWeights smallWeights(std::int64_t codes = 20, std::int64_t codebooks = 3) {
    // Shapes are row-major (out × in). inProjWeight maps dModel 12 to localDim 16, posEmbedding
    // has maxPositions 4 rows of 16, and saQkvWeight stacks the query, key and value rows into 48
    // × 16. The FFN is 24 × 16 and then 16 × 24, and each codebook gets a codes × 16 head. Four
    // positions admit the three default codebooks; a five-codebook set is refused by the sampler.
    MagpieLocalTransformerWeights w;
    w.localDim = 16;
    w.dModel = 12;
    w.ffnDim = 24;
    w.maxPositions = 4;
    w.numCodebooks = codebooks;
    w.numCodesPerCodebook = codes;
    const auto d = static_cast<std::size_t>(w.localDim);
    w.inProjWeight = pseudoRandom(d * 12, 1);
    w.inProjBias = pseudoRandom(d, 2);
    w.posEmbedding = pseudoRandom(4 * d, 3);
    // Norm scales span ±1.5, so a wrong or missing weight multiply cannot pass unnoticed as a
    // factor near one.
    w.norm1Weight = pseudoRandom(d, 4, 1.5f);
    w.norm2Weight = pseudoRandom(d, 5, 1.5f);
    w.saQkvWeight = pseudoRandom(3 * d * d, 6);
    w.saOWeight = pseudoRandom(d * d, 7);
    w.ffnConv1Weight = pseudoRandom(24 * d, 8);
    w.ffnConv2Weight = pseudoRandom(d * 24, 9);
    for (std::int64_t c = 0; c < codebooks; ++c) {
        // A wider range (±2) for the heads spreads the logits, so sampling outcomes differ visibly
        // between codes.
        w.outProjWeights.push_back(pseudoRandom(static_cast<std::size_t>(codes) * d, 10 + c, 2.0f));
        w.outProjBiases.push_back(pseudoRandom(static_cast<std::size_t>(codes), 20 + c));
    }
    return w;
}

// One table per codebook, with numCodesPerCodebook rows of dModel floats. A sampled code c selects
// the row at c × dModel, which is projected and appended to the sequence.
std::vector<std::vector<float>> smallEmbeddings(const MagpieLocalTransformerWeights& w) {
    std::vector<std::vector<float>> tables;
    for (std::int64_t c = 0; c < w.numCodebooks; ++c) {
        tables.push_back(pseudoRandom(static_cast<std::size_t>(w.numCodesPerCodebook * w.dModel),
                                      30 + c, 1.0f));
    }
    return tables;
}

// --- Double-precision reference of the layer ---------------------------------------------------

using Doubles = std::vector<double>;

Doubles widen(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// out = a (n × k) × bᵀ with b stored (m × k).
Doubles timesTransposed(const Doubles& a, const std::vector<float>& b, std::size_t n,
                        std::size_t k, std::size_t m) {
    // Computes each out[i][j] as a dot product of row i of a with row j of b, like a bias-free
    // linear layer stored out × in. For example, n=1, k=12, m=16 is the input projection.
    Doubles out(n * m, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t t = 0; t < k; ++t) out[i * m + j] += a[i * k + t] * b[j * k + t];
    return out;
}

Doubles referenceLayerNorm(const Doubles& x, std::size_t rows, std::size_t d,
                           const std::vector<float>& weight) {
    // Has no bias term. The variance is the population one (divided by d), and eps 1e-5 sits
    // inside the square root.
    Doubles out(x.size());
    for (std::size_t r = 0; r < rows; ++r) {
        double mean = 0, var = 0;
        for (std::size_t i = 0; i < d; ++i) mean += x[r * d + i];
        mean /= static_cast<double>(d);
        for (std::size_t i = 0; i < d; ++i) var += (x[r * d + i] - mean) * (x[r * d + i] - mean);
        var /= static_cast<double>(d);
        for (std::size_t i = 0; i < d; ++i)
            out[r * d + i] = (x[r * d + i] - mean) / std::sqrt(var + 1e-5) * weight[i];
    }
    return out;
}

double referenceGelu(double v) {
    // The tanh approximation of GELU. The test holds gelu to 1e-6 of this form, so it pins this
    // variant rather than an erf-based one.
    return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
}

Doubles referenceForward(const MagpieLocalTransformerWeights& w, const std::vector<float>& seq,
                         std::size_t n) {
    const auto d = static_cast<std::size_t>(w.localDim);
    const auto f = static_cast<std::size_t>(w.ffnDim);
    Doubles x(n * d);
    // Row i gets positional row i. posEmbedding holds only maxPositions rows, so n must not exceed
    // 4.
    for (std::size_t i = 0; i < n * d; ++i) x[i] = seq[i] + double{w.posEmbedding[i]};
    const Doubles h = referenceLayerNorm(x, n, d, w.norm1Weight);
    // Each 48-wide row holds the query in [0,16), the key in [16,32) and the value in [32,48).
    const Doubles qkv = timesTransposed(h, w.saQkvWeight, n, d, 3 * d);
    Doubles mixed(n * d, 0.0);
    // A single head scaled by sqrt(d) over the full width. Row i attends only to rows j ≤ i, which
    // makes it causal, so a prefix's outputs do not depend on later rows.
    for (std::size_t i = 0; i < n; ++i) {
        Doubles p(i + 1);
        // Subtracting the running maximum before exp keeps the softmax finite for large scores.
        double m = -INFINITY, total = 0;
        for (std::size_t j = 0; j <= i; ++j) {
            double s = 0;
            for (std::size_t t = 0; t < d; ++t) s += qkv[i * 3 * d + t] * qkv[j * 3 * d + d + t];
            p[j] = s / std::sqrt(static_cast<double>(d));
            m = std::max(m, p[j]);
        }
        for (std::size_t j = 0; j <= i; ++j) total += (p[j] = std::exp(p[j] - m));
        for (std::size_t j = 0; j <= i; ++j)
            for (std::size_t t = 0; t < d; ++t)
                mixed[i * d + t] += p[j] / total * qkv[j * 3 * d + 2 * d + t];
    }
    // The output projection has no bias and is added back as the first residual.
    const Doubles o = timesTransposed(mixed, w.saOWeight, n, d, d);
    for (std::size_t i = 0; i < n * d; ++i) x[i] += o[i];
    // A second pre-norm, then conv1 (24 × 16), GELU and conv2 (16 × 24), all without biases, added
    // as the second residual.
    Doubles ff = timesTransposed(referenceLayerNorm(x, n, d, w.norm2Weight), w.ffnConv1Weight, n,
                                 d, f);
    for (double& v : ff) v = referenceGelu(v);
    const Doubles g = timesTransposed(ff, w.ffnConv2Weight, n, f, d);
    for (std::size_t i = 0; i < n * d; ++i) x[i] += g[i];
    return x;
}

// The tolerance is relative plus absolute: 2e-5 at an expected 3.0 allows 2e-5 × 4 = 8e-5.
// ASSERT_EQ stops before indexing when the sizes differ.
void expectClose(const std::vector<float>& actual, const Doubles& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::abs(expected[i]))) << i;
    }
}

TEST(MagpieLocalTransformerTest, LayerNormGeluAndLayerMatchADoublePrecisionReference) {
    const MagpieLocalTransformerWeights w = smallWeights();
    const MagpieLocalTransformer lt(w);
    // Four rows of 16 at scale 2, the most the layer's positions allow.
    const std::vector<float> seq = pseudoRandom(4 * 16, 99, 2.0f);
    for (std::int64_t length = 1; length <= 4; ++length) {
        SCOPED_TRACE(length);
        // Only the first length rows are read.
        expectClose(lt.forward(seq, length), referenceForward(w, seq, static_cast<std::size_t>(length)),
                    2e-5);
    }
    // Two rows (32 floats) normalised with norm1Weight.
    expectClose(lt.layerNorm(std::span(seq).first(32), 2, w.norm1Weight),
                referenceLayerNorm(widen({seq.begin(), seq.begin() + 32}), 2, 16, w.norm1Weight), 2e-5);
    // The inputs cover both tails, zero and small values, so the approximation is checked where
    // GELU bends as well as where it saturates.
    std::vector<float> g{-6.0f, -1.0f, -0.1f, 0.0f, 0.5f, 2.0f, 8.0f};
    const std::vector<float> in = g;
    MagpieLocalTransformer::gelu(g);
    for (std::size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], referenceGelu(in[i]), 1e-6);

    // Expected projection: inProjWeight (16 × 12) times hidden, plus inProjBias, turning 12 values
    // into 16.
    const std::vector<float> hidden = pseudoRandom(12, 7);
    Doubles projection = timesTransposed(widen(hidden), w.inProjWeight, 1, 12, 16);
    for (std::size_t i = 0; i < 16; ++i) projection[i] += w.inProjBias[i];
    expectClose(lt.inputProjection(hidden), projection, 1e-6);
    const std::vector<float> h = pseudoRandom(16, 8);
    // The last codebook's head gives 20 logits from a 16-wide row.
    Doubles logits = timesTransposed(widen(h), w.outProjWeights[2], 1, 16, 20);
    for (std::size_t i = 0; i < 20; ++i) logits[i] += w.outProjBiases[2][i];
    expectClose(lt.codebookLogits(h, 2), logits, 1e-6);
}

TEST(MagpieLocalTransformerTest, SizesThatDoNotFitAreRefused) {
    using Mutation = void (*)(MagpieLocalTransformerWeights&);
    // Each mutation breaks exactly one size rule on fresh weights, so each throw is due to that
    // rule alone.
    const Mutation mutations[] = {
        [](MagpieLocalTransformerWeights& w) { w.saQkvWeight.pop_back(); },
        [](MagpieLocalTransformerWeights& w) { w.ffnConv2Weight.push_back(0); },
        [](MagpieLocalTransformerWeights& w) { w.outProjBiases[1].pop_back(); },
        [](MagpieLocalTransformerWeights& w) { w.outProjWeights.pop_back(); },
        [](MagpieLocalTransformerWeights& w) { w.maxPositions = 0; },
        [](MagpieLocalTransformerWeights& w) { w.numCodebooks = -1; },
    };
    for (const Mutation mutate : mutations) {
        MagpieLocalTransformerWeights w = smallWeights();
        mutate(w);
        EXPECT_THROW(MagpieLocalTransformer{w}, std::invalid_argument);
    }
    const MagpieLocalTransformer lt(smallWeights());
    // Five rows of 16: more than maxPositions, so the length checks below fire before any size
    // shortfall.
    const std::vector<float> seq(5 * 16, 0.1f);
    EXPECT_THROW(lt.forward(seq, 0), std::invalid_argument);
    EXPECT_THROW(lt.forward(seq, 5), std::invalid_argument);  // beyond maxPositions
    // 31 floats are one short of 2 rows × 16.
    EXPECT_THROW(lt.forward(std::span(seq).first(31), 2), std::invalid_argument);
    EXPECT_THROW(lt.inputProjection(std::vector<float>(11)), std::invalid_argument);
    // Codebook 3 is out of range, since the valid indices are 0 to 2.
    EXPECT_THROW(lt.codebookLogits(std::vector<float>(16), 3), std::invalid_argument);
    EXPECT_THROW(lt.codebookLogits(std::vector<float>(15), 0), std::invalid_argument);
    // 80 floats against 2 × 16 is refused. layerNorm wants an exact size, while forward accepts a
    // longer sequence and reads only the first rows.
    EXPECT_THROW(lt.layerNorm(seq, 2, std::vector<float>(16)), std::invalid_argument);

    // Codebooks that would need more positions than the layer has, and tables that do not fit.
    MagpieLocalTransformerWeights many = smallWeights(20, 5);
    // Five codebooks need more positions than the four the layer has.
    EXPECT_THROW(MagpieLocalSampler(MagpieLocalTransformer(many), smallEmbeddings(many)),
                 std::invalid_argument);
    const MagpieLocalTransformerWeights w = smallWeights();
    auto tables = smallEmbeddings(w);
    // Table 1 is one float short of 20 × 12.
    tables[1].pop_back();
    EXPECT_THROW(MagpieLocalSampler(MagpieLocalTransformer(w), tables), std::invalid_argument);
    // Two tables for three codebooks.
    tables.pop_back();
    EXPECT_THROW(MagpieLocalSampler(MagpieLocalTransformer(w), tables), std::invalid_argument);
}

// --- Generator -----------------------------------------------------------------------------------

TEST(MagpieMT19937Test, PublishedReferenceOutputsAndDerivedDraws) {
    // Satisfying the standard concept lets the generator drive standard distributions.
    static_assert(std::uniform_random_bit_generator<MagpieMT19937>);
    MagpieMT19937 mt(5489);
    EXPECT_EQ(mt.nextUInt32(), 3499211612u);
    // Draws 2 through 9999 are skipped, so the next call returns draw 10000.
    for (int i = 2; i < 10000; ++i) mt.nextUInt32();
    EXPECT_EQ(mt.nextUInt32(), 4123659995u);
    mt.seed(5489);  // re-seeding restarts the sequence
    EXPECT_EQ(mt.nextUInt32(), 3499211612u);

    MagpieMT19937 a(42), b(42);
    const std::uint64_t low = b.nextUInt32(), high = b.nextUInt32();
    // nextUInt64 puts the first 32-bit word in the low half and the second in the high half.
    EXPECT_EQ(a.nextUInt64(), low | (high << 32));
    EXPECT_EQ(a(), b.nextUInt64());
    const std::uint32_t x = b.nextUInt32(), y = b.nextUInt32();
    // nextDouble uses two words: x >> 5 keeps 27 bits and y >> 6 keeps 26. x × 2^26 + y is a
    // 53-bit integer, divided by 2^53 to land in [0, 1).
    EXPECT_EQ(a.nextDouble(),
              (static_cast<double>(x >> 5) * 67108864.0 + static_cast<double>(y >> 6)) /
                  9007199254740992.0);

    // Weighted draws: zero mass picks the last index and draws nothing.
    MagpieMT19937 c(7), twin(7);
    // No positive weight gives the last index (2), and the matching twin word below shows nothing
    // was drawn.
    EXPECT_EQ(c.sampleIndex(std::vector<double>{0.0, -1.0, 0.0}), 2u);
    EXPECT_EQ(c.nextUInt32(), twin.nextUInt32());
    // Only index 1 has mass, so it wins whatever the draw.
    EXPECT_EQ(c.sampleIndex(std::vector<double>{0.0, 5.0, 0.0}), 1u);
    EXPECT_THROW(c.sampleIndex(std::vector<double>{}), std::invalid_argument);
}

TEST(MagpieSamplerRngTest, DrawsTwoWordsOnlyWhenThereIsMass) {
    // The seed's low 32 bits seed the generator.
    MagpieSamplerRng rng((std::uint64_t{1} << 32) + 5489);
    EXPECT_EQ(rng.mt().nextUInt32(), 3499211612u);

    MagpieSamplerRng r(11);
    MagpieMT19937 twin(11);
    // Unlike MagpieMT19937::sampleIndex, an empty input gives -1 instead of throwing.
    EXPECT_EQ(r.sampleIndex(std::vector<float>{}), -1);
    // No positive mass gives the last index without a draw. The lockstep check after the loop
    // would fail if either of these two calls had consumed words.
    EXPECT_EQ(r.sampleIndex(std::vector<float>{0.0f, 0.0f, -2.0f, 0.0f}), 3);
    // u = 53 bits from two draws times the total; the first prefix above u wins.
    const std::vector<float> p{0.1f, 0.0f, 0.4f, 0.5f};
    for (int round = 0; round < 50; ++round) {
        const std::uint32_t a = twin.nextUInt32(), b = twin.nextUInt32();
        const double u =
            ((b >> 6) + (a >> 5) * 67108864.0) * (1.0 / 9007199254740992.0) * double{1.0f};
        // For example, u = 0.3 fails < 0.1 but passes < 0.5, so index 2. The prefixes are summed
        // in float, as the sampler sums them.
        const std::int64_t expected = u < double{0.1f} ? 0 : u < double{0.1f + 0.4f} ? 2 : 3;
        EXPECT_EQ(r.sampleIndex(p), expected);
    }
    // After 50 rounds both sides have used 100 words.
    EXPECT_EQ(r.mt().nextUInt32(), twin.nextUInt32());  // exactly two words per draw

    // Without a seed each source starts elsewhere (equal by chance once in 2^32).
    MagpieSamplerRng fresh1(std::nullopt), fresh2(std::nullopt);
    EXPECT_NE(fresh1.mt().nextUInt64(), fresh2.mt().nextUInt64());
}

// --- Top-k and draws -----------------------------------------------------------------------------

// The indices sampleTopK returns over many seeds.
std::set<std::int64_t> reachable(const std::vector<float>& logits, std::int64_t topK,
                                 float temperature = 1.0f) {
    // Taken over 300 seeds, an index with real probability (1/4 here) is all but certain to
    // appear, so set equality shows that truncated indices never come out.
    std::set<std::int64_t> seen;
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
        MagpieSamplerRng rng(seed);
        seen.insert(MagpieLocalSampler::sampleTopK(logits, topK, temperature, rng));
    }
    return seen;
}

TEST(MagpieLocalSamplerTest, TopKTruncatesWithTiesLowestIndexFirst) {
    const std::vector<float> flat{0, 0, 0, 0};
    struct Case {
        std::vector<float> logits;
        std::int64_t topK;
        std::set<std::int64_t> expected;
    };
    // A topK of zero or less, or not below the logit count, keeps everything. Ties at the
    // threshold keep the lowest indices: in {1,3,3,3,0} with k=2, the threshold is 3 and indices 1
    // and 2 survive. In {3,1,3,5,3} with k=3, index 3 is above the threshold and ties 0 and 2 fill
    // the rest.
    const std::vector<Case> cases = {
        {flat, 0, {0, 1, 2, 3}},   // no truncation
        {flat, -3, {0, 1, 2, 3}},  // no truncation
        {flat, 4, {0, 1, 2, 3}},   // not below the count: no truncation
        {flat, 9, {0, 1, 2, 3}},
        {flat, 2, {0, 1}},                  // all tied: the two lowest indices
        {{1, 3, 3, 3, 0}, 2, {1, 2}},       // ties at the threshold
        {{3, 1, 3, 5, 3}, 3, {0, 2, 3}},    // one above, two of three ties
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reachable(c.logits, c.topK), c.expected) << c.topK;
    }
}

TEST(MagpieLocalSamplerTest, DegenerateDistributionsFallBackWithoutADraw) {
    struct Case {
        std::vector<float> logits;
        std::int64_t topK;
        float temperature;
        std::int64_t expected;
        bool draws;
    };
    // The draws flag marks the cases that use two words even though the result is fixed, such as a
    // single logit or temperatures of zero or below, or NaN. The other cases return their fallback
    // with no draw.
    const std::vector<Case> cases = {
        {{-kInf, -kInf, -kInf}, 0, 1.0f, 0, false},       // all masked: index 0
        {{-kInf, -kInf}, 1, 0.6f, 0, false},
        {{1.0f, NAN, 3.0f}, 0, 1.0f, 2, false},            // NaN sum: first maximum as given
        {{3e38f, -3e38f, 1.0f}, 0, 1e-9f, 0, false},       // overflow
        {{}, 5, 1.0f, 0, false},
        {{4.0f}, 0, 1.0f, 0, true},
        {{1.0f, 2.0f, 1.5f}, 0, 0.0f, 1, true},            // temperature 0: nearly greedy
        {{1.0f, 2.0f, 1.5f}, 0, -4.0f, 1, true},           // below 0 likewise
        {{1.0f, 2.0f, 1.5f}, 0, NAN, 1, true},
    };
    for (const Case& c : cases) {
        MagpieSamplerRng rng(3);
        MagpieMT19937 twin(3);
        // Advancing the twin by two words only when a draw is expected makes the next comparison
        // prove the exact word count, zero or two.
        if (c.draws) {
            twin.nextUInt32();
            twin.nextUInt32();
        }
        EXPECT_EQ(MagpieLocalSampler::sampleTopK(c.logits, c.topK, c.temperature, rng), c.expected);
        EXPECT_EQ(rng.mt().nextUInt32(), twin.nextUInt32()) << "draws: " << c.draws;
    }
}

TEST(MagpieLocalSamplerTest, KthLargest) {
    // kthLargest counts duplicates, so k = 2 and k = 3 both give 7. A k outside 1 to 7 throws.
    const std::vector<float> v{4, 1, 7, 7, 2, 9, 3};
    const float expected[] = {9, 7, 7, 4, 3, 2, 1};
    for (std::int64_t k = 1; k <= 7; ++k) {
        EXPECT_EQ(MagpieLocalSampler::kthLargest(v, k), expected[k - 1]) << k;
    }
    EXPECT_THROW(MagpieLocalSampler::kthLargest(v, 0), std::invalid_argument);
    EXPECT_THROW(MagpieLocalSampler::kthLargest(v, 8), std::invalid_argument);
}

// --- Whole steps ---------------------------------------------------------------------------------

// The sampler's step rebuilt from its public pieces: the expected codes for a seed.
std::vector<std::int32_t> referenceStep(const MagpieLocalTransformer& lt,
                                        const std::vector<std::vector<float>>& tables,
                                        const std::vector<float>& hidden,
                                        const std::vector<float>* uncondHidden, bool forbidEos,
                                        const MagpieSynthesisOptions& o, std::uint64_t seed) {
    const auto& w = lt.weights();
    // The same seed as the sampler, so each sampleTopK draw lines up with the sampler's.
    MagpieSamplerRng rng(seed);
    std::vector<float> cond = lt.inputProjection(hidden);
    std::vector<float> uncond;
    if (uncondHidden) uncond = lt.inputProjection(*uncondHidden);
    std::vector<std::int32_t> codes;
    // Codebook c runs forward over c + 1 rows (the projected hidden plus c code rows) and reads
    // its logits from the last 16 outputs.
    for (std::int64_t c = 0; c < w.numCodebooks; ++c) {
        const auto out = lt.forward(cond, c + 1);
        auto logits = lt.codebookLogits(std::span(out).last(16), c);
        if (uncondHidden) {
            const auto outU = lt.forward(uncond, c + 1);
            const auto logitsU = lt.codebookLogits(std::span(outU).last(16), c);
            for (std::size_t i = 0; i < logits.size(); ++i)
                logits[i] = logitsU[i] * (1 - o.cfgScale) + logits[i] * o.cfgScale;
        }
        // Ids 2016 and 2018–2023 are always masked, and 2017 only when forbidEos is set.
        for (const int id : {2016, 2018, 2019, 2020, 2021, 2022, 2023}) logits[id] = -kInf;
        if (forbidEos) logits[2017] = -kInf;
        const auto code = MagpieLocalSampler::sampleTopK(logits, o.topK, o.temperature, rng);
        codes.push_back(static_cast<std::int32_t>(code));
        const auto& table = tables[static_cast<std::size_t>(c)];
        // The chosen code's 12-float row is projected and appended to both sequences, so the next
        // codebook is conditioned on it.
        const auto p = lt.inputProjection(
            std::span(table).subspan(static_cast<std::size_t>(code * w.dModel), 12));
        cond.insert(cond.end(), p.begin(), p.end());
        if (uncondHidden) uncond.insert(uncond.end(), p.begin(), p.end());
    }
    return codes;
}

TEST(MagpieLocalSamplerTest, StepsAreSeededGuidedAndMasked) {
    // 2024 codes per codebook, so the reserved ids 2016–2023 exist.
    MagpieLocalTransformerWeights w = smallWeights(2024);
    const auto tables = smallEmbeddings(w);
    const MagpieLocalTransformer plain(w);
    const MagpieLocalSampler sampler(plain, tables);
    const std::vector<float> hidden = pseudoRandom(12, 50, 2.0f);
    const std::vector<float> uncond = pseudoRandom(12, 51, 2.0f);
    MagpieSynthesisOptions o;
    o.temperature = 1.0f;
    o.topK = 0;

    for (const float cfg : {1.0f, 2.5f}) {
        o.cfgScale = cfg;
        for (const bool forbid : {false, true}) {
            for (const std::uint64_t seed : {1u, 2u, 3u}) {
                MagpieSamplerRng rng(seed);
                const auto codes = sampler.sampleCodes(hidden, std::span<const float>(uncond),
                                                       forbid, o, rng);
                // At cfgScale 1 the reference gets no unconditional state, so the sampler must
                // skip guidance even when one is passed.
                EXPECT_EQ(codes, referenceStep(plain, tables, hidden, cfg == 1.0f ? nullptr : &uncond,
                                               forbid, o, seed))
                    << cfg << " " << forbid << " " << seed;
                MagpieSamplerRng again(seed);
                EXPECT_EQ(sampler.sampleCodes(hidden, std::span<const float>(uncond), forbid, o,
                                              again),
                          codes);
            }
        }
    }
    // With cfgScale exactly 1 the unconditional state is never read.
    o.cfgScale = 1.0f;
    MagpieSamplerRng r1(9), r2(9);
    // At cfgScale 1 a wrongly sized unconditional state (3 floats) is not read or checked, and the
    // codes equal those with none.
    EXPECT_EQ(sampler.sampleCodes(hidden, std::nullopt, false, o, r1),
              sampler.sampleCodes(hidden, std::span<const float>(std::vector<float>(3)), false, o, r2));
    o.cfgScale = 2.0f;
    // The same wrong size is refused once guidance is on.
    EXPECT_THROW(sampler.sampleCodes(hidden, std::span<const float>(std::vector<float>(3)), false,
                                     o, r1),
                 std::invalid_argument);
    EXPECT_THROW(sampler.sampleCodes(std::vector<float>(11), std::nullopt, false, o, r1),
                 std::invalid_argument);

    // Heads that favour the reserved ids: the end of speech wins unless it is forbidden, and
    // the other reserved ids never come out.
    for (auto& bias : w.outProjBiases) {
        // Bias 80 on the always-masked ids and 60 on 2017. With those masked, 2017 outweighs every
        // ordinary logit, and with 2017 also forbidden, only codes below 2016 remain.
        bias[2016] = 80.0f;
        for (int id = 2018; id < 2024; ++id) bias[id] = 80.0f;
        bias[2017] = 60.0f;
    }
    const MagpieLocalSampler favouring(MagpieLocalTransformer(w), tables);
    o = MagpieSynthesisOptions{};
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        MagpieSamplerRng rng(seed);
        EXPECT_THAT(favouring.sampleCodes(hidden, std::nullopt, false, o, rng),
                    ::testing::Each(2017));
        // The same rng carries on from the previous call, and the masks still hold whatever the
        // seed position.
        const auto codes = favouring.sampleCodes(hidden, std::nullopt, true, o, rng);
        EXPECT_THAT(codes, ::testing::Each(::testing::Lt(2016)));
    }
}

}  // namespace
}  // namespace sonaveil
