// Audio and embedding plausibility checks of the online diarizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sonaveil/diarization/online/AudioValidation.hpp"

namespace sonaveil {
namespace {

using ::testing::ElementsAreArray;

// A 0.5-amplitude sine advancing 0.1 rad per sample, so its RMS is near 0.35, far above the quiet
// limit, and any failure it shows comes from length alone.
std::vector<float> loudTone(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * std::sin(0.1f * static_cast<float>(i));
    return v;
}

// Duration is the sample count over 16000: 8000 samples give 0.5 s and 32000 give 2.0 s. Empty
// input reports all three issues, in the order listed.
TEST(AudioValidationTest, AudioTable) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        float duration;
        std::vector<std::string> issues;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"empty",
         {},
         0.0f,
         {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"},
         false},
        {"short loud", loudTone(8000), 0.5f, {"Audio too short (minimum 1 second)"}, false},
        {"quiet", std::vector<float>(32000, 0.005f), 2.0f, {"Audio too quiet or silent"}, false},
        {"one second at 0.02", std::vector<float>(16000, 0.02f), 1.0f, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = AudioValidation::validateAudio(c.samples);
        EXPECT_FLOAT_EQ(result.durationSeconds, c.duration);
        // ElementsAreArray checks both the count and the order of the issues.
        EXPECT_THAT(result.issues, ElementsAreArray(c.issues));
        EXPECT_EQ(result.isValid, c.valid);
    }
    // A constant signal's RMS is its absolute value. Empty input gives 0 rather than the NaN of 0
    // divided by 0.
    EXPECT_NEAR(AudioValidation::calculateRMS(std::vector<float>(32000, 0.005f)), 0.005f, 1e-6f);
    EXPECT_EQ(AudioValidation::calculateRMS({}), 0.0f);
}

// Empty, all-zero, NaN and infinite embeddings are refused. A lone value of 0.1 is also refused
// while 0.11 passes, so the 0.1 limit is exclusive.
TEST(AudioValidationTest, EmbeddingChecks) {
    std::vector<float> withNaN(256, 1.0f);
    withNaN[7] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> withInf(256, 1.0f);
    withInf[0] = std::numeric_limits<float>::infinity();
    std::vector<float> justAbove(256, 0.0f);
    justAbove[3] = 0.11f;
    std::vector<float> atLimit(256, 0.0f);
    atLimit[3] = 0.1f;

    EXPECT_FALSE(AudioValidation::validateEmbedding({}));
    EXPECT_FALSE(AudioValidation::validateEmbedding(std::vector<float>(256, 0.0f)));
    EXPECT_FALSE(AudioValidation::validateEmbedding(withNaN));
    EXPECT_FALSE(AudioValidation::validateEmbedding(withInf));
    EXPECT_FALSE(AudioValidation::validateEmbedding(atLimit));
    EXPECT_TRUE(AudioValidation::validateEmbedding(justAbove));
}

}  // namespace
}  // namespace sonaveil
