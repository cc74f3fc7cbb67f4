/*
 * Tests a fixed-capacity sample buffer. write returns how many unread samples it dropped to make
 * room, read consumes the oldest samples first, peek leaves them in place, and reset clears both
 * the samples and the processed-chunk records.
 */
#include "sonaveil/asr/AudioBuffer.hpp"

#include <gtest/gtest.h>

namespace sonaveil::test {
namespace {

TEST(AudioBufferTest, KeepsTheNewestSamplesInOrder) {
    AudioBuffer buffer(4);
    EXPECT_EQ(buffer.write(std::vector<float>{1, 2, 3}), 0);
    EXPECT_EQ(buffer.read(2), (std::vector<float>{1, 2}));
    EXPECT_EQ(buffer.write(std::vector<float>{4, 5, 6, 7}), 1) << "3 is overwritten";
    EXPECT_EQ(buffer.peek(10), (std::vector<float>{4, 5, 6, 7}));
    // Four unread samples plus six new ones in a capacity of four means the old four and the first
    // two new are dropped, 6 in all.
    EXPECT_EQ(buffer.write(std::vector<float>{8, 9, 10, 11, 12, 13}), 6);
    EXPECT_EQ(buffer.read(10), (std::vector<float>{10, 11, 12, 13}));
    EXPECT_EQ(buffer.availableSamples(), 0);
    EXPECT_TRUE(buffer.read(-1).empty());

    buffer.markChunkProcessed(0, 100);
    buffer.markChunkProcessed(50, 50);
    ASSERT_EQ(buffer.processedChunks().size(), 1u);
    EXPECT_EQ(buffer.processedChunks()[0].endSample, 100);
    buffer.write(std::vector<float>{1});
    buffer.reset();
    EXPECT_EQ(buffer.availableSamples(), 0);
    EXPECT_TRUE(buffer.processedChunks().empty());
}

}  // namespace
}  // namespace sonaveil::test
