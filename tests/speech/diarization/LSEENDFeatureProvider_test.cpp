/*
 * Tests the streaming front end of LS-EEND. StreamingChunkQueue cuts overlapping windows out of a
 * growing buffer. LSEENDFeatureProvider turns audio into mel windows, with leading zero padding, a
 * warm-up mask on the first window, running-mean normalisation, flushing with silence, snapshot
 * rollback and resampling. The provider's queues are inspected under its lock through the *Locked
 * accessors.
 */
#include <gtest/gtest.h>

#include <audiofile/AudioFileWriter.hpp>

#include "LSEENDFixtures.hpp"
#include "TempDir.hpp"
#include "sonaveil/diarization/lseend/LSEENDFeatureProvider.hpp"

namespace sonaveil {
namespace {

using lseendtest::tinyMetadata;

// The sizes of the real models: windows of 10 frames, 10 mel frames each.
LSEENDMetadata wideMetadata() {
    LSEENDMetadata m = tinyMetadata();
    m.chunkSize = 10;
    m.subsampling = 10;
    m.contextSize = 7;
    m.convDelay = 2;
    return m;
}

// A deterministic linear congruential generator: the top 24 bits of each state divided by 2^24 lie
// in [0, 1), so samples lie in [-0.5, 0.5), and each seed gives its own repeatable stream.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::vector<float> out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : out) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<float>(x >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
    return out;
}

TEST(StreamingChunkQueue, WindowsOverlapByTheirContextAndConsumedDataIsDroppedOnlyToMakeRoom) {
    // Here a window is 7 floats and the queue starts with 2 zero floats. Nine values make 11
    // floats, enough for two windows 4 floats apart that share 3 floats. The second window is 3 …
    // 9, and its last 3 floats stay unread for the next window.
    StreamingChunkQueue q(4, 2, 1, 1);
    EXPECT_EQ(q.paddedChunkFloats, 7);
    EXPECT_EQ(q.unreadFloats(), 2);
    EXPECT_FALSE(q.popNextChunk());
    const std::vector<float> data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    q.append(data);
    EXPECT_EQ(q.readyChunks(), 2);
    const auto first = q.popNextChunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::vector<float>(first->begin(), first->end()),
              (std::vector<float>{0, 0, 1, 2, 3, 4, 5}));
    const auto all = q.popAllChunks();
    ASSERT_TRUE(all);
    EXPECT_EQ(std::vector<float>(all->begin(), all->end()),
              (std::vector<float>{3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(q.unreadFloats(), 3);
    const float* storage = q.buffer.data();
    q.append(std::vector<float>{10});
    EXPECT_EQ(q.buffer.data(), storage) << "an append that fits keeps the consumed prefix";
    q.reset();
    EXPECT_EQ(q.buffer, (std::vector<float>{0, 0}));
    EXPECT_EQ(q.head, 0);
}

TEST(LSEENDFeatureProvider, FirstWindowNeedsAWholeAudioWindowIncludingTheLeadingZeros) {
    LSEENDFeatureProvider provider(wideMetadata());
    {
        std::lock_guard lock(provider.lock());
        // 256 leading zeros sit in the queue before any audio, and a window needs 16352 samples
        // including them. So 16352 − 256 − 1 samples leave it one short, and a single further
        // sample completes it.
        EXPECT_EQ(provider.audioQueueLocked().unreadFloats(), 256);
        EXPECT_EQ(provider.audioQueueLocked().paddedChunkFloats, 16352);
    }
    provider.enqueueAudio(noise(16352 - 256 - 1, 1), std::nullopt, true);
    EXPECT_EQ(provider.readyChunks(), 0);
    EXPECT_FALSE(provider.emitNextChunk());
    provider.enqueueAudio(noise(1, 2), std::nullopt, true);
    EXPECT_EQ(provider.readyChunks(), 1);
    EXPECT_TRUE(provider.emitNextChunk());
}

// 4 s of noise yields three windows. Only the first masks its first convDelay (2) frames as
// warm-up; later windows are all ones. After reset, the first window warms up again.
TEST(LSEENDFeatureProvider, MaskMarksTheWarmupOfTheFirstWindowOnly) {
    LSEENDFeatureProvider provider(wideMetadata());
    provider.enqueueAudio(noise(16000 * 4, 3), std::nullopt, true);
    std::vector<std::vector<float>> masks;
    std::vector<std::int64_t> warmups;
    while (auto input = provider.emitNextChunk()) {
        const auto& mask = input->decoderMask();
        masks.emplace_back();
        for (std::int64_t i = 0; i < mask.count(); ++i) {
            masks.back().push_back(static_cast<float>(mask.value(i)));
        }
        warmups.push_back(input->warmupFrames);
    }
    ASSERT_EQ(masks.size(), 3u);
    EXPECT_EQ(masks[0], (std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(masks[1], std::vector<float>(10, 1.0f));
    EXPECT_EQ(masks[2], std::vector<float>(10, 1.0f));
    EXPECT_EQ(warmups, (std::vector<std::int64_t>{2, 0, 0}));
    provider.reset();
    provider.enqueueAudio(noise(16352, 4), std::nullopt, true);
    EXPECT_EQ(provider.emitNextChunk()->warmupFrames, 2) << "a reset starts the pattern again";
}

// One window's worth of audio, so the reference mel below covers the same 256-zero-padded samples.
// Frame 0 minus the mean of itself is 0, and frame 1 minus the mean of frames 0 and 1 is (f1 − f0)
// / 2.
TEST(LSEENDFeatureProvider, FramesAreNormalisedByTheRunningMeanThatIncludesThem) {
    const LSEENDMetadata m = wideMetadata();
    LSEENDFeatureProvider provider(m);
    const std::vector<float> audio = noise(16352 - 256, 5);
    provider.enqueueAudio(audio, std::nullopt, true);

    std::vector<float> padded(256, 0.0f);
    padded.insert(padded.end(), audio.begin(), audio.end());
    AudioMelSpectrogram mel(16000, 16, 512, 160, 400, 1, 0.0f, 1e-10f,
                            AudioMelSpectrogram::LogFloorMode::clamped, true);
    const auto raw = mel.computeFlatTransposed(padded, AudioMelSpectrogram::PaddingMode::prePadded);
    ASSERT_EQ(raw.frameCount, 100u);

    std::lock_guard lock(provider.lock());
    const auto& q = provider.melQueueLocked();
    // Normalised frames start after 7 context frames of 16 bands each.
    const float* frames = q.buffer.data() + q.head + 7 * 16;  // past the left context
    for (int b = 0; b < 16; ++b) {
        EXPECT_EQ(frames[b], 0.0f) << b;
        const float f0 = raw.mel[static_cast<std::size_t>(b)] * LSEENDFeatureProvider::log10Scale;
        const float f1 =
            raw.mel[static_cast<std::size_t>(16 + b)] * LSEENDFeatureProvider::log10Scale;
        EXPECT_NEAR(frames[16 + b], (f1 - f0) / 2, 1e-4f) << b;
    }
}

// flushSampleCount = 160 × (2 × 10 + 7) + 256 = 4576. After draining, 0 or 1000 pending samples
// end at 16352 unread floats, one window. 16000 pending samples end at 32352, one 16000-sample
// step more. Draining an empty provider with true leaves one ready chunk.
TEST(LSEENDFeatureProvider, FlushAddsSilenceUpToAWholeChunk) {
    const LSEENDMetadata m = wideMetadata();
    for (const std::int64_t pending : {0, 1000, 16000}) {
        LSEENDFeatureProvider provider(m);
        EXPECT_EQ(provider.flushSampleCount(), 160 * (2 * 10 + 7) + 256);
        provider.enqueueAudio(noise(static_cast<std::size_t>(pending), 6), std::nullopt, false);
        provider.drainRightContextWithSilence(false);
        std::lock_guard lock(provider.lock());
        const std::int64_t expected = pending < 16000 ? 16352 : 32352;
        EXPECT_EQ(provider.audioQueueLocked().unreadFloats(), expected) << pending;
    }
    LSEENDFeatureProvider provider(m);
    provider.drainRightContextWithSilence(true);
    EXPECT_EQ(provider.readyChunks(), 1);
}

// Each pass takes a snapshot, emits and predicts one chunk (which adds 1 to every state value in
// the fixture model), then rolls back. The ready count and the first window's single warm-up frame
// come back. With keepingState, the predicted state survives the rollback; otherwise the
// snapshot's value, one less, returns. The final rollback keeps the state so the next pass starts
// from the same queues.
TEST(LSEENDFeatureProvider, RollbackBringsBackQueuesAndMeanAndTheStateUnlessKept) {
    auto model = lseendtest::makeModel();
    const LSEENDMetadata m = model->metadata();
    LSEENDFeatureProvider provider(m);
    provider.enqueueAudio(noise(3000, 7), std::nullopt, true);
    for (const bool keepingState : {true, false}) {
        const auto snapshot = provider.takeSnapshot();
        const std::int64_t ready = provider.readyChunks();
        ASSERT_GT(ready, 0);
        auto input = provider.emitNextChunk();
        model->predict(*input);
        const double advanced = input->state().encRetScale.value(0);
        EXPECT_EQ(provider.readyChunks(), ready - 1);
        provider.rollback(snapshot, keepingState);
        EXPECT_EQ(provider.readyChunks(), ready);
        input = provider.emitNextChunk();
        EXPECT_EQ(input->warmupFrames, 1) << "the mask position came back too";
        EXPECT_EQ(input->state().encRetScale.value(0), keepingState ? advanced : advanced - 1);
        provider.rollback(snapshot, true);
    }
}

TEST(LSEENDFeatureProvider, EmptyInputAndAnEmptyFileAddNothing) {
    LSEENDFeatureProvider provider(tinyMetadata());
    // Empty input at any rate, or an empty file, adds nothing beyond the 256 leading zeros, and
    // enqueueAudioFile reports 0 samples.
    provider.enqueueAudio({}, 44100.0, true);
    provider.enqueueAudio({}, std::nullopt, true);
    {
        std::lock_guard lock(provider.lock());
        EXPECT_EQ(provider.audioQueueLocked().unreadFloats(), 256);
    }
    testsupport::TempDir dir;
    const auto file = dir.path() / "empty.wav";
    platform::audiofile::writeAudioFile(file, platform::audiofile::FileType::wav,
                                        platform::audiofile::SampleEncoding::float32, 16000, 1, {});
    EXPECT_EQ(provider.enqueueAudioFile(file), 0);
    // Audio at another rate is converted first.
    provider.enqueueAudio(noise(800, 8), 8000.0, false);
    std::lock_guard lock(provider.lock());
    // 800 samples at 8 kHz become about 1600 at 16 kHz; the tolerance allows a few samples'
    // difference at the resampler's edges.
    EXPECT_NEAR(provider.audioQueueLocked().unreadFloats(), 256 + 1600, 4);
}

}  // namespace
}  // namespace sonaveil
