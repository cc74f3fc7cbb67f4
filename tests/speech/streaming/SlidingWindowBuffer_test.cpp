/*
 * Checks how SlidingWindowBuffer cuts a 16 kHz stream into overlapping windows. Audio goes in as
 * one-second blocks in which every sample holds its own stream index. Each window the buffer
 * emits, whether from append or from drainNext, becomes a Cut: the seconds heard so far, its start
 * and end in seconds, and whether it is the last. The Cuts are compared with the expected list for
 * each preset. Further tests check how much audio is kept after appends, restarting after reset,
 * and the rejection of invalid configurations.
 */
#include "sonaveil/streaming/SlidingWindowBuffer.hpp"

#include "sonaveil/streaming/SlidingWindowAsrError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonaveil {
namespace {

constexpr std::int64_t kRate = 16000;

// Times are whole seconds; heardSeconds is -1 for a window produced by drainNext rather than by
// append.
struct Cut {
    std::int64_t heardSeconds;  // audio received when the window came out
    std::int64_t startSeconds;
    std::int64_t endSeconds;
    bool isLast;
    bool operator==(const Cut&) const = default;
};

// Lets gtest print a Cut readably when the vector comparison fails.
void PrintTo(const Cut& c, std::ostream* os) {
    *os << "{at " << c.heardSeconds << "s [" << c.startSeconds << ", " << c.endSeconds << ")"
        << (c.isLast ? " last" : "") << "}";
}

// Every sample holds its own stream index, so a window shows exactly which audio it carries.
std::vector<float> secondOfAudio(std::int64_t second) {
    std::vector<float> samples(kRate);
    for (std::int64_t i = 0; i < kRate; ++i) samples[i] = static_cast<float>(second * kRate + i);
    return samples;
}

// Because each sample equals its index, matching the first and last values against start and end -
// 1 shows the window carries exactly that range. Both ends must also fall on whole seconds before
// they are divided down.
Cut describe(const SlidingWindow& window, std::int64_t heard) {
    EXPECT_EQ(window.samples.front(), static_cast<float>(window.start));
    const auto end = window.start + static_cast<std::int64_t>(window.samples.size());
    EXPECT_EQ(window.samples.back(), static_cast<float>(end - 1));
    EXPECT_EQ(window.start % kRate, 0);
    EXPECT_EQ(end % kRate, 0);
    return {heard, window.start / kRate, end / kRate, window.isLast};
}

// Appending second s means s + 1 seconds have been heard. Draining continues until drainNext
// returns an empty optional.
std::vector<Cut> stream(SlidingWindowBuffer& buffer, std::int64_t seconds) {
    std::vector<Cut> cuts;
    for (std::int64_t s = 0; s < seconds; ++s) {
        const auto samples = secondOfAudio(s);
        for (const auto& window : buffer.append(samples)) cuts.push_back(describe(window, s + 1));
    }
    while (auto window = buffer.drainNext()) cuts.push_back(describe(*window, -1));
    return cuts;
}

TEST(SlidingWindowBuffer, CutsTheStreamForEachPreset) {
    struct Case {
        const char* name;
        SlidingWindowAsrConfig config;
        std::int64_t seconds;
        std::vector<Cut> cuts;
    };
    // For the long-context cases (15 s centre, 10 s left and 2 s right context): the first window
    // is ready at 17 s as [0, 17); the next centre, 15 to 30 s, comes out at 32 s as [5, 32); the
    // drain then gives [20, 40). Short context uses an 11 s centre with 2 s on each side.
    const std::vector<Case> cases{
        {"long context, 40 s",
         SlidingWindowAsrConfig::longContext(),
         40,
         {{17, 0, 17, false}, {32, 5, 32, false}, {-1, 20, 40, true}}},
        {"short context, 40 s",
         SlidingWindowAsrConfig::shortContext(),
         40,
         {{13, 0, 13, false}, {24, 9, 24, false}, {35, 20, 35, false}, {-1, 31, 40, true}}},
        // Shorter than centre plus right context: one window, only when drained.
        {"long context, 5 s", SlidingWindowAsrConfig::longContext(), 5, {{-1, 0, 5, true}}},
        {"long context, 47 s",
         SlidingWindowAsrConfig::longContext(),
         47,
         {{17, 0, 17, false}, {32, 5, 32, false}, {47, 20, 47, false}, {-1, 35, 47, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlidingWindowBuffer buffer(c.config);
        EXPECT_EQ(stream(buffer, c.seconds), c.cuts);
    }
}

TEST(SlidingWindowBuffer, KeepsOnlyTheNextLeftContextAndRestartsOnReset) {
    SlidingWindowBuffer buffer(SlidingWindowAsrConfig::longContext());
    // Long context: after 32 s the next centre starts at 30 s, and 30 - 10 s of left context
    // leaves 20 s as the oldest sample kept.
    for (std::int64_t s = 0; s < 32; ++s) buffer.append(secondOfAudio(s));
    // The next centre starts at 30 s, so audio before 20 s is gone.
    EXPECT_EQ(buffer.bufferStartIndex(), 20 * kRate);
    EXPECT_EQ(buffer.totalSamples(), 32 * kRate);

    // Reset zeroes the sample count, so the new audio, whose values start at 100 s worth of
    // samples, is indexed again from 0.
    buffer.reset();
    EXPECT_EQ(buffer.totalSamples(), 0);
    std::vector<SlidingWindow> windows;
    for (std::int64_t s = 0; s < 17; ++s) {
        for (auto& w : buffer.append(secondOfAudio(100 + s))) windows.push_back(std::move(w));
    }
    ASSERT_EQ(windows.size(), 1u);
    // No left context after the reset: the window starts at the first new sample.
    EXPECT_EQ(windows[0].start, 0);
    EXPECT_EQ(windows[0].samples.front(), static_cast<float>(100 * kRate));
    EXPECT_EQ(windows[0].samples.size(), static_cast<std::size_t>(17 * kRate));
}

TEST(SlidingWindowAsrConfig, PresetsAndRejectedValues) {
    const auto built = SlidingWindowAsrConfig::withChunk(1.5, 0.9);
    EXPECT_DOUBLE_EQ(built.hypothesisChunkSeconds, 0.75);
    EXPECT_DOUBLE_EQ(SlidingWindowAsrConfig::withChunk(4.0, 0.9).hypothesisChunkSeconds, 1.0);
    // 480000 samples is 30 s at 16 kHz.
    EXPECT_EQ(SlidingWindowAsrConfig::longContext().asrConfig().streamingThreshold(), 480000);
    EXPECT_FALSE(SlidingWindowAsrConfig::shortContext().asrConfig().dualDecodeArbitration());

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<SlidingWindowAsrConfig> bad;
    // Fifteen configurations: each of the five duration fields in turn is set to NaN, infinity or
    // -1 while the others stay valid.
    for (double value : {nan, inf, -1.0}) {
        for (int field = 0; field < 5; ++field) {
            auto config = SlidingWindowAsrConfig::longContext();
            double* fields[] = {&config.chunkSeconds, &config.hypothesisChunkSeconds,
                                &config.leftContextSeconds, &config.rightContextSeconds,
                                &config.minContextForConfirmation};
            *fields[field] = value;
            bad.push_back(config);
        }
    }
    auto tinyCentre = SlidingWindowAsrConfig::longContext();
    // Half a sample at 16 kHz, so the centre is shorter than one whole sample.
    tinyCentre.chunkSeconds = 0.5 / kRate;
    bad.push_back(tinyCentre);
    for (const auto& config : bad) {
        try {
            SlidingWindowBuffer buffer(config);
            ADD_FAILURE() << "accepted chunk " << config.chunkSeconds;
        } catch (const SlidingWindowAsrError& error) {
            EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
            // rfind with position 0 matches only at the start, so this checks that the message
            // begins with the prefix.
            EXPECT_EQ(std::string(error.what()).rfind("Invalid configuration: ", 0), 0u);
        }
    }
}

}  // namespace
}  // namespace sonaveil
