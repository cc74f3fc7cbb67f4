/*
 * Checks the two-part transcript of the sliding-window recogniser. Each apply puts a window's text
 * in the volatile slot. A confirmed apply first moves the previous volatile text onto the
 * confirmed text. The cases expect confirmation only when both the confidence and the seconds
 * heard reach the long-context configuration's thresholds.
 */
#include "sonaveil/streaming/SlidingWindowTranscripts.hpp"

#include "sonaveil/streaming/SlidingWindowAsrConfig.hpp"

#include <gtest/gtest.h>

namespace sonaveil {
namespace {

// Each test starts from a fresh instance built from the long-context configuration, with minimum
// context first and confidence threshold second.
SlidingWindowTranscripts longContextTexts() {
    const auto config = SlidingWindowAsrConfig::longContext();
    return {config.minContextForConfirmation, config.confirmationThreshold};
}

TEST(SlidingWindowTranscripts, ConfirmsOnlyPastBothThresholds) {
    const struct {
        double confidence;
        double heard;
        bool confirmed;
    } cases[] = {{1.0, 9.99, false}, {1.0, 10.0, true}, {0.84, 30.0, false}, {0.85, 10.0, true}};
    for (const auto& c : cases) {
        auto texts = longContextTexts();
        EXPECT_EQ(texts.apply("words", c.confidence, c.heard), c.confirmed)
            << c.confidence << " after " << c.heard << " s";
        // A first window has no earlier volatile text to promote, so even a confirmed one leaves
        // the confirmed transcript empty.
        EXPECT_EQ(texts.confirmedTranscript(), "");
        EXPECT_EQ(texts.volatileTranscript(), "words");
    }
}

TEST(SlidingWindowTranscripts, ConfirmedWindowsPromoteTheTextBeforeThem) {
    auto texts = longContextTexts();
    EXPECT_FALSE(texts.apply("early guess", 0.99, 5.0));
    // Confirmed at 17 s with 0.9, so "early guess" is promoted and "window a" takes the volatile
    // slot.
    EXPECT_TRUE(texts.apply("window a", 0.9, 17.0));
    EXPECT_EQ(texts.confirmedTranscript(), "early guess");
    EXPECT_EQ(texts.volatileTranscript(), "window a");
    EXPECT_TRUE(texts.apply("window b", 0.9, 32.0));
    EXPECT_EQ(texts.confirmedTranscript(), "early guess window a");
    EXPECT_EQ(texts.volatileTranscript(), "window b");

    // A window whose tokens all repeated the seam leaves an empty volatile text.
    EXPECT_FALSE(texts.apply("", 0.1, 40.0));
    EXPECT_EQ(texts.volatileTranscript(), "");
    EXPECT_EQ(texts.joined(), "early guess window a");
    // An empty volatile text promotes nothing and adds no stray space.
    EXPECT_TRUE(texts.apply("window d", 0.9, 47.0));
    EXPECT_EQ(texts.confirmedTranscript(), "early guess window a");
    EXPECT_EQ(texts.joined(), "early guess window a window d");

    // reset empties both texts.
    texts.reset();
    EXPECT_EQ(texts.joined(), "");
}

}  // namespace
}  // namespace sonaveil
