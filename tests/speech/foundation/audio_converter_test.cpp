/*
 * Tests AudioConverter, which turns float buffers, arrays, sample buffers and audio files into
 * mono float samples at a target rate; the expectations assume 16 kHz. The helpers build buffers
 * whose every channel and frame holds a distinct value, and compute the expected channel mean for
 * comparison. Also covered are the copy and convert paths, and a manual mix with interpolation for
 * more than two channels. The remaining tests cover error texts, sample buffer decoding, files of
 * several layouts, and a refusal of outputs larger than half of memory before they are allocated.
 */
#include <gtest/gtest.h>

#include <audiofile/AudioFileError.hpp>
#include <audiofile/AudioFileWriter.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "AddressSpaceCap.hpp"
#include "foundation/audio_test_support.hpp"
#include "ml/ModelConfiguration.hpp"
#include "sonaveil/foundation/AudioConverter.hpp"

namespace af = platform::audiofile;
using sonaveil::AudioConverter;
using sonaveil::AudioConverterError;

namespace {

af::AudioFormat fmt(double rate, std::uint32_t channels, bool interleaved = false) {
    return *af::AudioFormat::make(af::CommonFormat::float32, rate, channels, interleaved);
}

// Channel c, frame i: a distinct value per channel and frame.
float value(std::uint32_t c, std::size_t i) {
    // A slow sine whose amplitude grows with the channel, 0.1 for channel 0 and 0.2 for channel 1,
    // so a mix that drops or swaps channels gives different numbers.
    return std::sin(0.003f * static_cast<float>(i)) * (0.1f + 0.1f * static_cast<float>(c));
}

// Writes value(c, i) according to the layout. Non-interleaved buffers use one array per channel,
// while interleaved ones use a single array where frame i of channel c sits at i * stride + c.
af::PcmBuffer filled(const af::AudioFormat& format, std::uint32_t frames) {
    auto buffer = *af::PcmBuffer::make(format, frames);
    buffer.setFrameLength(frames);
    for (std::uint32_t c = 0; c < format.channelCount(); ++c)
        for (std::uint32_t i = 0; i < frames; ++i)
            buffer.floatChannelData(
                format.isInterleaved()
                    ? 0
                    : c)[i * buffer.stride() + (format.isInterleaved() ? c : 0)] = value(c, i);
    return buffer;
}

// The expected mono sample, the mean over channels computed as the sum times the reciprocal. The
// exact comparisons below need this same rounding.
float downmix(std::uint32_t channels, std::size_t frame) {
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) sum += value(c, frame);
    return sum * (1.0f / static_cast<float>(channels));
}

// Fixture supplying the folder dir_ for audio files written during a test.
class AudioConverterFileTest : public sonaveil::test::AudioFolderTest {};

}  // namespace

TEST(AudioConverterTest, MatchingBuffersAreCopiedAndOthersConverted) {
    const AudioConverter converter;
    const auto plain = filled(fmt(16000, 1), 1000);
    // Already mono, non-interleaved float at 16 kHz, so the samples come back unchanged.
    EXPECT_EQ(converter.resampleBuffer(plain), plain.floatChannelCopy(0));

    // Same rate and channels but interleaved: through the converter, same samples.
    const auto interleaved = filled(fmt(16000, 1, true), 1000);
    EXPECT_EQ(converter.resampleBuffer(interleaved), plain.floatChannelCopy(0));

    // Stereo at the target rate: the converter averages the channels.
    const auto stereo = filled(fmt(16000, 2), 100);
    const auto mono = converter.resampleBuffer(stereo);
    ASSERT_EQ(mono.size(), 100u);
    for (std::size_t i = 0; i < mono.size(); ++i) EXPECT_FLOAT_EQ(mono[i], downmix(2, i));

    // A zero-frame buffer gives an empty result rather than an error.
    EXPECT_TRUE(converter.resampleBuffer(filled(fmt(16000, 1), 0)).empty());
}

TEST(AudioConverterTest, MoreThanTwoChannelsAreMixedAndInterpolatedByHand) {
    struct Case {
        std::uint32_t channels;
        double inputRate;
        double outputRate;
        std::uint32_t frames;
        std::size_t expectedCount;
    };
    // Worked: 4801 frames at ratio 3 give 1600 samples, the last at frame 4797. 100 frames at
    // ratio 0.5 give 200, and the last sits at position 99.5, where frame 100 doesn't exist, so
    // frame 99 is used alone.
    const Case cases[] = {
        {6, 48000, 16000, 4801, 1600},  // ratio 3: sample i is frame 3i, weight 0
        {4, 16000, 16000, 777, 777},    // same rate: the plain channel average
        {3, 8000, 16000, 100, 200},     // ratio 0.5: halfway points interpolated
    };
    const AudioConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch " + std::to_string(c.inputRate));
        const auto buffer = filled(fmt(c.inputRate, c.channels), c.frames);
        const auto out = converter.convert(buffer, fmt(c.outputRate, 1));
        ASSERT_EQ(out.size(), c.expectedCount);
        const double ratio = c.inputRate / c.outputRate;
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Position of output sample i in input frames: k is the frame below and f the fraction
            // toward the next one.
            const double p = static_cast<double>(i) * ratio;
            const auto k = static_cast<std::size_t>(p);
            const auto f = static_cast<float>(p - static_cast<double>(k));
            // Linear interpolation between the mixes of frames k and k+1. At the last frame there
            // is nothing to interpolate toward, so its mix stands alone.
            const float expected = k + 1 < c.frames ? downmix(c.channels, k) * (1.0f - f) +
                                                          downmix(c.channels, k + 1) * f
                                                    : downmix(c.channels, k);
            // Exact equality, since the float arithmetic is recomputed in the same order.
            ASSERT_EQ(out[i], expected) << i;
        }
    }
    // Non-float input has no channel data to mix.
    auto ints =
        *af::PcmBuffer::make(*af::AudioFormat::make(af::CommonFormat::int16, 48000, 6, false), 10);
    try {
        converter.convert(ints, fmt(16000, 1));
        FAIL();
    } catch (const AudioConverterError& error) {
        // Six int16 channels take the manual path and fail as failedToCreateBuffer, not as a
        // conversion failure.
        EXPECT_EQ(error.kind(), AudioConverterError::Kind::failedToCreateBuffer);
    }
}

TEST(AudioConverterTest, ResamplesArraysBetweenRates) {
    const AudioConverter converter;
    EXPECT_TRUE(converter.resample(std::vector<float>{}, 44100).empty());
    const std::vector<float> same = {0.1f, -0.2f, 0.3f};
    // Samples already at the 16 kHz target come back unchanged.
    EXPECT_EQ(converter.resample(same, 16000), same);

    std::vector<float> input(48000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = sonaveil::test::tone(300, 48000, i);
    const auto out = converter.resample(input, 48000);
    // One second at 48 kHz becomes about 16000 samples. Only the interior is compared against the
    // tone, to within 0.002, leaving 100 samples at each edge.
    ASSERT_NEAR(static_cast<double>(out.size()), 16000.0, 2.0);
    for (std::size_t i = 100; i + 100 < out.size(); ++i)
        ASSERT_NEAR(out[i], sonaveil::test::tone(300, 16000, i), 2e-3) << i;

    // The three-argument form sets the output rate: one second becomes about 22050 samples.
    const auto up = converter.resample(out, 16000, 22050);
    EXPECT_NEAR(static_cast<double>(up.size()), 22050.0, 3.0);
    // A zero input rate and a negative target rate are both refused.
    EXPECT_THROW(converter.resample(same, 0.0, 16000), AudioConverterError);
    EXPECT_THROW(AudioConverter(-1.0), AudioConverterError);
}

TEST(AudioConverterTest, ErrorDescriptions) {
    // Each factory's what() is the whole sentence: a missing message reads Unknown error, and a
    // status is printed in parentheses.
    const std::pair<AudioConverterError, std::string> cases[] = {
        {AudioConverterError::conversionFailed(std::nullopt),
         "Audio conversion failed: Unknown error"},
        {AudioConverterError::conversionFailed("bad ratio"), "Audio conversion failed: bad ratio"},
        {AudioConverterError::sampleBufferCopyFailed(-12737),
         "Failed to copy samples from CMSampleBuffer (status: -12737)"},
        {AudioConverterError::failedToCreateConverter(), "Failed to create audio converter"},
        {AudioConverterError::failedToCreateBuffer(), "Failed to create conversion buffer"},
        {AudioConverterError::sampleBufferFormatMissing(),
         "Sample buffer is missing a valid audio format description."},
        {AudioConverterError::failedToCreateSourceFormat(),
         "Failed to create a source audio format description for CMSampleBuffer."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
}

TEST(AudioConverterTest, SampleBuffersBecomePcmOrFailWithTheirStatus) {
    const AudioConverter converter;
    // A default sample buffer has no format description, and the rethrown error carries that exact
    // message.
    af::SampleBuffer sample;
    EXPECT_THROW(
        {
            try {
                converter.resampleSampleBuffer(sample);
            } catch (const AudioConverterError& error) {
                EXPECT_STREQ(error.what(),
                             "Sample buffer is missing a valid audio format description.");
                throw;
            }
        },
        AudioConverterError);

    // 0.2 s of interleaved 16-bit stereo at 16 kHz.
    sample.formatDescription = af::StreamDescription{16000, false, false, 16, 2};
    sample.numSamples = 3200;
    std::vector<std::int16_t> frames(6400);
    for (std::size_t i = 0; i < 3200; ++i) {
        frames[2 * i] = static_cast<std::int16_t>(16384 * std::sin(0.05 * i));
        // The right channel is minus half the left, so their mean is about a quarter of the left.
        frames[2 * i + 1] = static_cast<std::int16_t>(-frames[2 * i] / 2);
    }
    sample.data.resize(frames.size() * 2);
    std::memcpy(sample.data.data(), frames.data(), sample.data.size());

    const auto pcm = converter.makePCMBuffer(sample);
    EXPECT_EQ(pcm.frameLength(), 3200u);
    // Interleaved samples keep their order: frame 7's right sample sits at index 15 of channel
    // data 0.
    EXPECT_EQ(pcm.int16ChannelData(0)[2 * 7 + 1], frames[2 * 7 + 1]);
    const auto out = converter.resampleSampleBuffer(sample);
    ASSERT_EQ(out.size(), 3200u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Each int16 is divided by 32768 and the two channels are averaged. At the same 16 kHz
        // rate, the frame count stays 3200.
        ASSERT_FLOAT_EQ(out[i], (frames[2 * i] + frames[2 * i + 1]) / 32768.0f * 0.5f) << i;
    }

    // 100 bytes is far less than the 12800 the description declares, so the copy fails with the
    // status for short data.
    sample.data.resize(100);
    try {
        converter.makePCMBuffer(sample);
        FAIL();
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.kind(), AudioConverterError::Kind::sampleBufferCopyFailed);
        EXPECT_EQ(error.status(), af::kSampleBufferDataTooShort);
    }
    sample.formatDescription->bitsPerChannel = 8;
    EXPECT_THROW(converter.makePCMBuffer(sample), AudioConverterError);
}

TEST_F(AudioConverterFileTest, FilesOfAnyLayoutBecomeMonoAtTheTargetRate) {
    struct Case {
        af::FileType type;
        int rate;
        int channels;
    };
    // Each 1.5 s file, from 8 kHz to 48 kHz and from one to six channels, must give 24000 samples
    // at 16 kHz.
    const Case cases[] = {
        {af::FileType::wav, 8000, 1},   {af::FileType::wav, 44100, 2},
        {af::FileType::wav, 48000, 6},  {af::FileType::flac, 16000, 1},
        {af::FileType::flac, 22050, 6}, {af::FileType::flac, 48000, 2},
    };
    const AudioConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        const auto path =
            sonaveil::test::writeTone(dir_ / (c.type == af::FileType::wav ? "t.wav" : "t.flac"),
                                      c.type, c.rate, c.channels, 1.5, 440);
        const auto out = converter.resampleAudioFile(path);
        // 1.5 s at 16 kHz is 24000 samples, with 2 samples of slack.
        ASSERT_NEAR(static_cast<double>(out.size()), 24000.0, 2.0);
        for (std::size_t i = 100; i + 100 < out.size(); ++i)
            ASSERT_NEAR(out[i], sonaveil::test::tone(440, 16000, i), 3e-3) << i;
    }

    platform::audiofile::writeAudioFile(dir_ / "empty.wav", af::FileType::wav,
                                        af::SampleEncoding::pcm16, 44100, 2, {});
    // A file with no frames gives no samples, not an error.
    EXPECT_TRUE(converter.resampleAudioFile(dir_ / "empty.wav").empty());
    // Platform errors are passed on as they are.
    EXPECT_THROW(converter.resampleAudioFile(dir_ / "missing.wav"), af::AudioFileError);
}

// A file that declares a low rate becomes a great many samples at 16 kHz: 100 Hz, as here,
// makes 160 of each frame. An output larger than half the machine's memory, the bound the model
// runtime keeps too, is refused before it is allocated, and so is one of the manual path for
// more than two channels. Run in a child whose address space is capped 1 GiB above what it
// maps: there an allocation of the refused size fails instead of taking the machine's memory.
TEST_F(AudioConverterFileTest, AnOutputBeyondHalfOfMemoryIsRefusedBeforeAllocation) {
    // The bound applied to both paths. The expected texts are built from it, so they follow the
    // machine the test runs on.
    const std::uint64_t budget = platform::ml::defaultPredictionMemoryBudget();
    const std::string bound =
        ", more than the " + std::to_string(budget / 1'000'000) + " MB a conversion may hold";
    // Rounds up to whole megabytes of a million bytes, so 1,000,001 bytes reads as 2.
    const auto megabytes = [](std::uint64_t bytes) {
        return std::to_string((bytes + 999'999) / 1'000'000);
    };

    // The converter's path holds each output frame twice: in the result and in its buffer.
    constexpr std::uint64_t kRate = 100;
    // Each input frame costs 160 samples held twice as 4-byte floats, 1280 bytes. budget / 1280 +
    // 1 is therefore the fewest frames whose output exceeds the budget.
    const std::uint64_t frames = budget / (16000 / kRate * 2 * sizeof(float)) + 1;
    // Each 100 Hz frame becomes 160 samples at 16 kHz.
    const std::uint64_t output = frames * 16000 / kRate;
    const auto path = dir_ / "low-rate.wav";
    af::writeAudioFile(path, af::FileType::wav, af::SampleEncoding::pcm16, kRate, 1,
                       std::vector<float>(frames, 0.25f));
    // The refusal reports twice the output size, matching the two copies the file path holds.
    const std::string fileRefusal = "Audio conversion failed: the output of " +
                                    std::to_string(output) + " samples at 16000.0 Hz needs " +
                                    megabytes(output * 2 * sizeof(float)) + " MB" + bound;

    // The manual path holds its output once.
    const std::uint64_t channelFrames = budget / (16000 * sizeof(float)) + 1;
    // Three channels at 1 Hz force the manual path, where one frame becomes 16000 samples. budget
    // / 64000 + 1 frames is the fewest whose single output exceeds the budget.
    const auto buffer = filled(fmt(1, 3), static_cast<std::uint32_t>(channelFrames));
    const std::string bufferRefusal =
        "Audio conversion failed: the output of " + std::to_string(channelFrames * 16000) +
        " samples at 16000.0 Hz needs " + megabytes(channelFrames * 16000 * sizeof(float)) + " MB" +
        bound;

    // Runs in the death-test child: caps the address space, then exits 0 only if the conversion
    // throws conversionFailed. Any other converter error exits 1, any other exception 2, and no
    // exception 4. The message goes to stderr, where EXPECT_EXIT matches it.
    const auto refused = [](const std::function<void()>& convert) {
        parlowen::testsupport::capAddressSpace(std::uint64_t{1} << 30);
        try {
            convert();
        } catch (const AudioConverterError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            // std::_Exit runs no destructors or atexit handlers, so the child's exit code is
            // exactly the one chosen here.
            std::_Exit(e.kind() == AudioConverterError::Kind::conversionFailed ? 0 : 1);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            std::_Exit(2);
        }
        std::_Exit(4);
    };
    // The threadsafe style runs the child as a fresh execution of the test binary instead of a
    // plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Requires exit code 0 and the exact refusal text, so the output was refused before any
    // allocation the cap would make fail.
    EXPECT_EXIT(refused([&] { AudioConverter().resampleAudioFile(path); }),
                ::testing::ExitedWithCode(0), fileRefusal);
    EXPECT_EXIT(refused([&] { AudioConverter().resampleBuffer(buffer); }),
                ::testing::ExitedWithCode(0), bufferRefusal);
}
