#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "sonaveil/asr/ChunkProcessor.hpp"
#include "sonaveil/foundation/ArrayAudioSampleSource.hpp"

namespace sonaveil::test {
namespace {

constexpr int kChunk = 239360;
constexpr int kStride = 207360;  // grid point 1 is frame 162
constexpr std::size_t kTotal = 500000;

// A 400 Hz tone tiled from one period, so every window of whole frames has the same energy,
// with the frames [first, last) scaled by `gain`.
std::vector<float> toneWithDip(int firstFrame, int lastFrame, float gain) {
    std::vector<float> period(40);
    for (int n = 0; n < 40; ++n)
        period[n] = 0.3f * static_cast<float>(std::sin(n * 2 * std::numbers::pi / 40));
    std::vector<float> samples(kTotal);
    for (std::size_t n = 0; n < kTotal; ++n) {
        const bool inDip =
            static_cast<int>(n) >= firstFrame * 1280 && static_cast<int>(n) < lastFrame * 1280;
        samples[n] = period[n % 40] * (inDip ? gain : 1.0f);
    }
    return samples;
}

std::vector<ChunkStartDecision> plan(std::vector<float> samples, bool warmup) {
    const auto n = static_cast<std::int64_t>(samples.size());
    const ChunkProcessor p(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), n);
    return p.planChunkStarts(kChunk, kStride, warmup);
}

TEST(ChunkPlannerTest, StartsMoveToQuietPoints) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool warmup;
        std::vector<ChunkStartDecision> starts;
    };
    const std::vector<Case> cases = {
        // No candidate is quiet: the grid point (clamped to the previous chunk).
        {"steady tone",
         toneWithDip(0, 0, 1.0f),
         false,
         {{0, false}, {207360, false}, {414720, false}}},
        // All energies 0: the first candidate of the wide search, 50 frames before the grid.
        {"silence",
         std::vector<float>(kTotal, 0.0f),
         true,
         {{0, false}, {143360, false}, {350720, false}}},
        // Silence 19 frames after the grid point: only the wide search reaches it.
        {"distant quiet point",
         toneWithDip(180, 187, 0.0f),
         false,
         {{0, false}, {231680, false}, {414720, false}}},
        // A dip too shallow for the wide search, within 6 frames of the grid point.
        {"near shallow dip",
         toneWithDip(163, 169, 0.4f),
         false,
         {{0, false}, {209920, false}, {414720, false}}},
        // The same dip 18 frames away: out of reach of the narrow search.
        {"distant shallow dip",
         toneWithDip(180, 187, 0.4f),
         false,
         {{0, false}, {207360, false}, {414720, false}}},
        // Short silence with the tone back within 3200 samples: speech follows the start.
        {"warm-up",
         toneWithDip(178, 181, 0.0f),
         true,
         {{0, false}, {229120, true}, {414720, false}}},
        {"warm-up off",
         toneWithDip(178, 181, 0.0f),
         false,
         {{0, false}, {229120, false}, {414720, false}}},
        {"one stride or less", std::vector<float>(kStride, 0.0f), true, {{0, false}}},
    };
    for (const auto& c : cases) EXPECT_EQ(plan(c.samples, c.warmup), c.starts) << c.name;
}

TEST(ChunkPlannerTest, ReadErrorsEndPlanning) {
    struct Failing : AudioSampleSource {
        std::int64_t sampleCount() const override { return kTotal; }
        void copySamples(std::span<float>, std::int64_t, std::int64_t) const override {
            throw std::runtime_error("read failed");
        }
    };
    const ChunkProcessor p(std::make_shared<Failing>(), kTotal);
    EXPECT_THROW(p.planChunkStarts(kChunk, kStride, false), std::runtime_error);
}

}  // namespace
}  // namespace sonaveil::test
