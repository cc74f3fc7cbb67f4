/*
 * Checks the random source and the flow sampler of PocketTtsSynthesizer against a generator
 * written out from its definition and a fake flow decoder. ReferenceRng reproduces raw draws,
 * bounded draws with rejection and Gaussian noise. Exact equality therefore shows that SeededRNG
 * and sampleLatent consume the same draws in the same order. FlowDecoder wraps a velocity function
 * in a CallableModel, logs the (s, t) of each call and can be cut short, which lets the tests
 * trace Euler integration, seed-driven noise and the input checks. The last test reads a strided
 * half-precision array through prefixArray.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <concepts>
#include <mutex>
#include <random>

#include "ml/CallableModel.hpp"
#include "ml/MLError.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"

namespace sonaveil {
namespace pocketttsflow_test {

using namespace platform::ml;
using PocketTtsSynthesizer::sampleLatent;

// Lets SeededRNG drive standard library distributions.
static_assert(std::uniform_random_bit_generator<SeededRNG>);

// The generator written out again from its definition: SplitMix64 seeding, xoshiro256**.
struct ReferenceRng {
    // The four state words, filled by the SplitMix64 walk in the constructor.
    std::uint64_t s[4];
    explicit ReferenceRng(std::uint64_t seed) {
        std::uint64_t x = seed;
        for (auto& word : s) {
            x += 0x9E3779B97F4A7C15ULL;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            word = z ^ (z >> 31);
        }
    }
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t next() {
        // The output is taken from s[1] before the state is stepped.
        const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    // Lemire's bounded draw, counting the rejections.
    std::uint32_t bounded(std::uint32_t bound, int& rejections) {
        for (;;) {
            // The low 32 bits of a raw draw times bound; the high half is the candidate result.
            const unsigned __int128 m = static_cast<unsigned __int128>(static_cast<std::uint32_t>(next())) * bound;
            const auto low = static_cast<std::uint32_t>(m);
            // (-bound) % bound is 2^32 mod bound, and low values under it would bias the result,
            // so they are redrawn; low >= bound accepts without the modulo. For bound 3 × 2^30 the
            // threshold is 2^30.
            if (low >= bound || low >= static_cast<std::uint32_t>(-bound) % bound) {
                return static_cast<std::uint32_t>(m >> 32);
            }
            ++rejections;
        }
    }
    float noise(float scale) {
        int unused = 0;
        // Draws in [0, 2^24] scaled to [0, 1]; the tiny addend keeps u1 above zero so the log
        // stays finite.
        const float u1 = static_cast<float>(bounded(16777217u, unused)) / 16777216.0f + 1.401298e-45f;
        const float u2 = static_cast<float>(bounded(16777217u, unused)) / 16777216.0f;
        // Box–Muller: the cosine of a uniform angle times a radius from u1, scaled by scale.
        return std::cos(u2 * 6.283185f) * std::sqrt(-2.0f * std::log(u1)) * scale;
    }
};

TEST(SeededRNG, MatchesTheReferenceStream) {
    for (const std::uint64_t seed : {0ULL, 1ULL, 0xFFFFFFFFFFFFFFFFULL}) {
        SeededRNG rng(seed);
        ReferenceRng reference(seed);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(rng.next(), reference.next()) << seed;
        // A copy carries the state and continues the same stream.
        SeededRNG copy = rng;
        EXPECT_EQ(copy.next(), rng.next());
    }
}

TEST(SeededRNG, BoundedDrawsRejectBiasedValues) {
    // With the bound 3 * 2^30 a quarter of the raw draws fall under the threshold.
    SeededRNG rng(0);
    ReferenceRng reference(0);
    int rejections = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(rng.next(0xC0000000u), reference.bounded(0xC0000000u, rejections)) << i;
    }
    EXPECT_GT(rejections, 10);
    // The raw stream still matches after the rejections, so each redraw consumed the same raw
    // values as the reference.
    EXPECT_EQ(rng.next(), reference.next());
}

// A flow decoder whose velocity is f(x), recording the (s, t) of each call.
struct FlowDecoder {
    std::function<std::vector<float>(const std::vector<float>&)> velocity;
    std::vector<std::pair<float, float>> times;
    // Guards times, which each model call appends to.
    std::mutex mutex;
    // Columns of the velocity output; fewer than 32 leave the velocity short, which sampleLatent
    // must refuse.
    std::int64_t outputCount = 32;

    std::shared_ptr<Model> model() {
        ModelDescription description;
        description.inputDescriptions = {FeatureDescription::multiArray("transformer_out", {1, 1024}),
                                         FeatureDescription::multiArray("latent", {1, 32}),
                                         FeatureDescription::multiArray("s", {1, 1}),
                                         FeatureDescription::multiArray("t", {1, 1})};
        description.outputDescriptions = {FeatureDescription::multiArray("velocity", {1, 32})};
        return CallableModel::make(description, [this](const FeatureProvider& input, ModelState*) {
            const auto read = [&](const char* name) {
                const MultiArray array = *input.featureValue(name)->multiArrayValue();
                return array.floatValues(array.count());
            };
            std::lock_guard lock(mutex);
            // s and t are taken from the call's inputs so tests can check the Euler time grid.
            times.emplace_back(read("s")[0], read("t")[0]);
            EXPECT_EQ(read("transformer_out").size(), 1024u);
            const std::vector<float> v = velocity(read("latent"));
            MultiArray out({1, outputCount}, MultiArrayDataType::float32);
            // Copies at most 32 values, the length of the velocity function's result.
            for (std::int64_t i = 0; i < outputCount && i < 32; ++i) out.setValue(i, v[static_cast<std::size_t>(i)]);
            return Model::Features{{"velocity", out}};
        });
    }
};

// An all-zero [1, 1, 1024] transformer output; the decoder only checks that it holds 1024 values.
MultiArray transformerOutput() { return MultiArray({1, 1, 1024}, MultiArrayDataType::float32); }

TEST(PocketTtsFlow, NoiseFollowsTheSeed) {
    FlowDecoder decoder{[](const std::vector<float>& x) { return x; }};
    const auto model = decoder.model();
    for (const std::uint64_t seed : {0ULL, 1ULL}) {
        SeededRNG rng(seed);
        ReferenceRng reference(seed);
        // With zero steps the latent is pure noise; matching reference.noise(sqrt(0.7)) shows that
        // temperature 0.7 sets the variance, not the standard deviation.
        const std::vector<float> latent = sampleLatent(transformerOutput(), 0, *model, rng, 0.7f);
        for (const float value : latent) EXPECT_EQ(value, reference.noise(std::sqrt(0.7f))) << seed;
        // The stream after sampling matches too, so sampling used exactly two bounded draws per
        // value.
        EXPECT_EQ(rng.next(), reference.next());
    }
    // Zero steps means the decoder is never called.
    EXPECT_TRUE(decoder.times.empty());
    EXPECT_TRUE(std::isfinite(PocketTtsSynthesizer::noiseValue(0, 0, 1.0f)));
    EXPECT_NEAR(PocketTtsSynthesizer::noiseValue(0, 0, 1.0f), std::sqrt(2 * 103.2789f), 1e-3);
}

TEST(PocketTtsFlow, EulerStepsIntegrateTheVelocity) {
    FlowDecoder constant{[](const std::vector<float>&) { return std::vector<float>(32, 0.5f); }};
    SeededRNG rng(3);
    // Temperature 0 gives zero noise, and 8 steps of 1/8 at velocity 0.5 reach 8 × 0.125 × 0.5 =
    // 0.5.
    for (const float value : sampleLatent(transformerOutput(), 8, *constant.model(), rng, 0.0f)) {
        EXPECT_FLOAT_EQ(value, 0.5f);
    }
    // The steps cover [0, 1] in order: (0, 0.125), (0.125, 0.25) … (0.875, 1).
    ASSERT_EQ(constant.times.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(constant.times[i], std::make_pair(0.125f * static_cast<float>(i),
                                                    0.125f * static_cast<float>(i + 1)));
    }

    FlowDecoder decay{[](const std::vector<float>& x) {
        std::vector<float> v(x);
        for (float& value : v) value = -value;
        return v;
    }};
    // Equal seeds give both runs the same starting noise.
    SeededRNG a(9);
    SeededRNG b(9);
    const auto noise = sampleLatent(transformerOutput(), 0, *decay.model(), a, 1.0f);
    const auto latent = sampleLatent(transformerOutput(), 8, *decay.model(), b, 1.0f);
    for (std::size_t i = 0; i < 32; ++i) {
        // With velocity -x each step multiplies by 1 - 1/8 = 7/8, so eight steps scale the noise
        // by (7/8)^8 ≈ 0.344.
        EXPECT_NEAR(latent[i], noise[i] * std::pow(7.0f / 8.0f, 8.0f), 1e-5f) << i;
    }
}

TEST(PocketTtsFlow, RefusesWhatWouldMakeNoiseOrReadPastAnArray) {
    FlowDecoder decoder{[](const std::vector<float>& x) { return x; }};
    const auto model = decoder.model();
    // Returns the error text, or an empty string when sampling succeeds.
    const auto failure = [&](const MultiArray& transformer, float temperature) -> std::string {
        SeededRNG rng(1);
        try {
            sampleLatent(transformer, 8, *model, rng, temperature);
        } catch (const PocketTTSError& error) {
            return error.what();
        }
        return "";
    };
    EXPECT_EQ(failure(transformerOutput(), -0.5f), "Processing failed: Invalid sampling temperature -0.500000");
    EXPECT_NE(failure(transformerOutput(), std::nanf("")), "");
    EXPECT_NE(failure(transformerOutput(), INFINITY), "");
    // A transformer output of 512 values is refused, with its count set against 1024.
    EXPECT_EQ(failure(MultiArray({1, 512}, MultiArrayDataType::float32), 0.7f),
              "Processing failed: Array holds 512 values, expected 1024");
    // With only 16 velocity columns the output counts as missing.
    decoder.outputCount = 16;
    EXPECT_EQ(failure(transformerOutput(), 0.7f), "Processing failed: Missing flow decoder velocity output");
}

TEST(PocketTtsFlow, PrefixReadsThroughTypeAndStrides) {
    std::vector<Float16> padded = {1, 2, 0, 3, 4, 0};
    // Rows of two halves padded to a stride of 3, so a flat read would pick up the zero padding.
    const MultiArray halves(padded.data(), {2, 2}, MultiArrayDataType::float16, {3, 1});
    const MultiArray prefix = PocketTtsSynthesizer::prefixArray(halves, 3);
    EXPECT_EQ(prefix.shape(), (Shape{1, 3}));
    EXPECT_EQ(prefix.dataType(), MultiArrayDataType::float32);
    // Walking the strides reads 1, 2, 3, skipping the padding at index 2, and converts the values
    // to float32.
    EXPECT_EQ(prefix.floatValues(3), (std::vector<float>{1, 2, 3}));
}

}  // namespace pocketttsflow_test
}  // namespace sonaveil
