/*
 * Tests AudioStream, which collects written samples into fixed-length chunks and hands them to a
 * bound consumer, or holds them for readChunk. The tests cover the chunking strategy, which picks
 * a full chunk and decides how far to advance after it, and the startup strategy, which decides
 * what the first chunks look like. They also cover time-stamped writes that leave gaps or overlap,
 * the order in which invalid settings are rejected, a consumer that throws, other collection
 * types, asynchronous consumers and PCM buffers converted to the stream's rate. The numbers assume
 * 16000 samples per second unless a test sets another rate.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "sonaveil/foundation/AudioStream.hpp"

using sonaveil::AudioStream;
using sonaveil::AudioStreamError;
using Chunking = sonaveil::AudioStreamChunkingStrategy;
using Startup = sonaveil::AudioStreamStartupStrategy;

namespace {

struct Chunk {
    std::vector<float> samples;
    double time;
};

// A 1 s / 0.5 s stream at 16 kHz (buffer 24000) that records what it delivers.
struct Recorded {
    // A chunk is 1.0 s (16000 samples) and each hop is 0.5 s (8000 samples). Each delivered chunk
    // is appended to chunks together with its start time.
    explicit Recorded(Startup startup, Chunking chunking = Chunking::useFixedSkip)
        : stream(1.0, 0.5, 0.0, chunking, startup, std::nullopt, 16000.0) {
        stream.bind([this](std::vector<float> samples, double time) {
            chunks.push_back({std::move(samples), time});
        });
    }
    AudioStream stream;
    std::vector<Chunk> chunks;
};

// Samples counting up from `first`, so a chunk tells where it came from.
std::vector<float> counting(float first, std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = first + static_cast<float>(i);
    return out;
}

}  // namespace

TEST(AudioStreamTest, FullChunksFollowTheChunkingStrategy) {
    // One long write into a stream that waits for full chunks.
    const struct {
        Chunking chunking;
        std::size_t written;
        float firstSample;  // the chunk is 16000 counting samples from here
        double time;
        std::int64_t heldAfter;
        double startAfter;
    } cases[] = {
        {Chunking::useFixedSkip, 16000, 0, 0.0, 8000, 0.5},
        {Chunking::useMostRecent, 40000, 24000, 1.5, 8000, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        Recorded r(Startup::waitForFullChunk, c.chunking);
        r.stream.write(counting(0, c.written));
        ASSERT_EQ(r.chunks.size(), 1u);
        EXPECT_EQ(r.chunks[0].samples, counting(c.firstSample, 16000));
        EXPECT_DOUBLE_EQ(r.chunks[0].time, c.time);
        EXPECT_EQ(r.stream.writeIndex(), c.heldAfter);
        EXPECT_DOUBLE_EQ(r.stream.bufferStartTime(), c.startAfter);
    }
    // Fixed skip: the next hop comes after skipSize more samples.
    Recorded r(Startup::waitForFullChunk);
    // 24000 samples are enough for a second chunk one hop later: samples 8000..23999 at 0.5 s.
    r.stream.write(counting(0, 24000));
    ASSERT_EQ(r.chunks.size(), 2u);
    EXPECT_EQ(r.chunks[1].samples, counting(8000, 16000));
    EXPECT_DOUBLE_EQ(r.chunks[1].time, 0.5);
}

TEST(AudioStreamTest, StartupStrategiesShapeTheFirstChunks) {
    {
        Recorded r(Startup::startSilent);
        // The first chunk is padded with 8000 zeros in front, so half a chunk of real samples
        // already yields a full chunk. Its time is -8000 / 16000 = -0.5 s.
        r.stream.write(counting(1, 8000));
        ASSERT_EQ(r.chunks.size(), 1u);
        std::vector<float> expected(8000, 0.0f);
        const auto tail = counting(1, 8000);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(r.chunks[0].samples, expected);
        EXPECT_DOUBLE_EQ(r.chunks[0].time, -0.5);
    }
    {
        Recorded r(Startup::rampUpChunkSize);
        // Ramping up delivers 8000 samples at 0 s, then 16000 at 0 s, then the regular 16000 at
        // 0.5 s. Each chunk's first value equals 16000 × its time, since the samples count from 0.
        const std::pair<std::size_t, double> expected[] = {{8000, 0.0}, {16000, 0.0}, {16000, 0.5}};
        for (int i = 0; i < 3; ++i) {
            r.stream.write(counting(8000.0f * i, 8000));
            ASSERT_EQ(r.chunks.size(), static_cast<std::size_t>(i + 1));
            EXPECT_EQ(r.chunks[i].samples.size(), expected[i].first);
            EXPECT_DOUBLE_EQ(r.chunks[i].time, expected[i].second);
            EXPECT_EQ(r.chunks[i].samples.front(), 16000.0f * expected[i].second);
        }
    }
}

TEST(AudioStreamTest, TimeStampsFillGapsAndOverwriteOverlaps) {
    const struct {
        double time;
        std::int64_t writeIndex;
        float heldAt8000;  // what ends up at position 8000 (zero for a gap)
    } cases[] = {{0.7, 11200, 0.0f}, {0.55, 8800, 100800.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk);
        stream.write(counting(0, 8000));
        stream.write(counting(100000, 1600), c.time);
        EXPECT_EQ(stream.writeIndex(), c.writeIndex);
        // Fill up to a chunk without a time and look at the chunk.
        stream.write(counting(0, 16000 - c.writeIndex));
        const auto chunk = stream.readChunk();
        ASSERT_TRUE(chunk);
        const auto& samples = chunk->first;
        // Index 7199 sits just before the earliest start any case gives the timed block, so it
        // keeps the untimed sample.
        EXPECT_EQ(samples[7199], 7199.0f);
        EXPECT_EQ(samples[8000], c.heldAt8000);
        EXPECT_EQ(samples[c.writeIndex - 1], 101599.0f);  // the block ends where its time says
    }
}

TEST(AudioStreamTest, InvalidSettingsAreRefusedInOrder) {
    const struct {
        double duration;
        std::optional<double> skip;
        std::optional<double> capacity;
        AudioStreamError::Kind kind;
    } cases[] = {
        {1.0, 0.0, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
        {1.0, 1.5, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
        {0.00001, std::nullopt, std::nullopt, AudioStreamError::Kind::invalidChunkDuration},
        {1.0, 0.5, 0.5, AudioStreamError::Kind::bufferTooSmall},
        {0.0, 0.0, 0.0, AudioStreamError::Kind::invalidChunkDuration},
        {std::nan(""), 0.5, std::nullopt, AudioStreamError::Kind::invalidChunkDuration},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        try {
            AudioStream(c.duration, c.skip, 0.0, Chunking::useFixedSkip, Startup::startSilent,
                        c.capacity);
            FAIL() << "constructed";
        } catch (const AudioStreamError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
    // The overlap is the chunk minus the skip: 1.0 - 0.25 = 0.75 s, or 12000 samples.
    const AudioStream stream(1.0, 0.25);
    EXPECT_EQ(stream.overlapSize(), 12000);
    EXPECT_DOUBLE_EQ(stream.overlapDuration(), 0.75);
}

TEST(AudioStreamTest, AFailingConsumerEndsTheWriteAndLaterChunksWait) {
    AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk);
    std::vector<double> times;
    bool fail = true;
    stream.bind([&](std::vector<float>, double time) {
        if (fail) throw std::runtime_error("consumer down");
        times.push_back(time);
    });
    // 24000 samples make the chunk at 0 s, whose delivery throws and ends the write, and a chunk
    // at 0.5 s that is still waiting.
    EXPECT_THROW(stream.write(counting(0, 24000)), std::runtime_error);
    EXPECT_TRUE(stream.hasNewChunk());  // the chunk at 0.5 is still held
    fail = false;
    // Any further write, even one sample, delivers the held 0.5 s chunk. The chunk at 0 s is not
    // delivered again.
    stream.write(counting(0, 1));
    EXPECT_EQ(times, (std::vector<double>{0.5}));

    // Without a consumer, chunks wait for readChunk in the caller's collection type.
    stream.unbind();
    // 8001 held samples plus 8000 more make exactly one chunk at 1.0 s, and the 1 leftover sample
    // is not enough for another.
    stream.write(counting(0, 8000));
    const auto size = stream.readChunk<std::deque<float>>(
        [](std::deque<float> chunk, double time) { return std::make_pair(chunk.size(), time); });
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, 16000u);
    EXPECT_DOUBLE_EQ(size->second, 1.0);
    EXPECT_FALSE(stream.readChunk());
}

TEST(AudioStreamTest, ConsumersMayUseOtherCollectionsAndRunAsynchronously) {
    // A chunk and its hop are both 0.5 s (8000 samples), so each chunk is delivered whole and
    // nothing overlaps.
    AudioStream stream(0.5, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk);
    std::list<float> last;
    stream.bind<std::list<float>>([&](std::list<float> chunk, double) { last = chunk; });
    stream.write(std::deque<float>(8000, 0.25f));  // a collection that is not contiguous
    EXPECT_EQ(last, std::list<float>(8000, 0.25f));

    std::mutex lock;
    std::condition_variable done;
    std::vector<double> times;
    stream.bind(AudioStream::TaskPriority::medium, [&](std::vector<float>, double time) {
        std::lock_guard guard(lock);
        times.push_back(time);
        done.notify_all();
    });
    // 16000 new samples make chunks at 0.5 s and 1.0 s. The consumer runs asynchronously, so the
    // test waits up to 10 s for both and sorts the times because their order may vary.
    stream.write(counting(0, 16000));
    std::unique_lock guard(lock);
    ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(10), [&] { return times.size() == 2; }));
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, (std::vector<double>{0.5, 1.0}));
}

TEST(AudioStreamTest, PcmBuffersAreConvertedToTheStreamRate) {
    // At 8000 Hz a 0.1 s chunk is 800 samples, the same as the 800 frames in the buffer.
    AudioStream stream(0.1, 0.1, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk,
                       std::nullopt, 8000.0);
    const auto format = *platform::audiofile::AudioFormat::make(
        platform::audiofile::CommonFormat::float32, 8000, 2, true);
    auto buffer = *platform::audiofile::PcmBuffer::make(format, 800);
    buffer.setFrameLength(800);
    // 1600 values through channel 0's pointer fill 800 two-channel frames as pairs of 0.5 and 0.0.
    // The expected mono result is their mean, 0.25.
    for (int i = 0; i < 1600; ++i) buffer.floatChannelData(0)[i] = (i % 2 == 0) ? 0.5f : 0.0f;
    stream.write(buffer);
    const auto chunk = stream.readChunk();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->first, std::vector<float>(800, 0.25f));
}
