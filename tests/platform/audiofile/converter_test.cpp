/*
 * Tests for Converter. feed wraps a list of PcmBuffers as an input block that reports end of
 * stream after the last one. drain calls convert with fresh output buffers until it sees end of
 * stream or an error, appending each output channel. The cases cover channel mapping, interleaving
 * and float-to-int16 conversion at one rate; a resampled sine that must not depend on input or
 * output block sizes; and refusals for unsupported mappings, ratios out of range, dry input and
 * mismatched buffer formats.
 */
#include <gtest/gtest.h>

#include <audiofile/Converter.hpp>
#include <cmath>
#include <numbers>

namespace af = platform::audiofile;

namespace {

af::AudioFormat fmt(double rate, std::uint32_t channels, bool interleaved = false,
                    af::CommonFormat common = af::CommonFormat::float32) {
    // The optional is dereferenced unchecked, so only formats that make accepts may be passed.
    return *af::AudioFormat::make(common, rate, channels, interleaved);
}

// Input block that hands over the given buffers one after another, then ends the stream.
af::ConverterInputBlock feed(std::vector<std::shared_ptr<const af::PcmBuffer>> buffers) {
    // The queue and the position live behind shared pointers, so every copy of the returned
    // std::function advances the same position.
    auto queue =
        std::make_shared<std::vector<std::shared_ptr<const af::PcmBuffer>>>(std::move(buffers));
    auto next = std::make_shared<std::size_t>(0);
    return [queue, next](std::uint32_t, af::ConverterInputStatus& status) {
        // Once all buffers are handed out, every further call reports end of stream with a null
        // buffer.
        if (*next == queue->size()) {
            status = af::ConverterInputStatus::endOfStream;
            return std::shared_ptr<const af::PcmBuffer>();
        }
        status = af::ConverterInputStatus::haveData;
        return (*queue)[(*next)++];
    };
}

// Runs a converter to the end with output buffers of `block` frames; returns every channel.
std::vector<std::vector<float>> drain(af::Converter& converter, const af::ConverterInputBlock& in,
                                      std::uint32_t block) {
    const auto& out = converter.outputFormat();
    std::vector<std::vector<float>> result(out.channelCount());
    for (;;) {
        // A new buffer each round keeps frames from an earlier call out of the result.
        auto buffer = *af::PcmBuffer::make(out, block);
        std::string error;
        const auto status = converter.convert(buffer, in, error);
        EXPECT_NE(status, af::ConverterOutputStatus::error) << error;
        if (status == af::ConverterOutputStatus::error) break;
        for (std::uint32_t c = 0; c < out.channelCount(); ++c) {
            if (out.commonFormat() == af::CommonFormat::float32) {
                const auto samples = buffer.floatChannelCopy(c);
                result[c].insert(result[c].end(), samples.begin(), samples.end());
            } else {
                // int16 samples are read stepping by the stride, so interleaved output yields one
                // channel's samples rather than neighbouring channels.
                for (std::uint32_t i = 0; i < buffer.frameLength(); ++i)
                    result[c].push_back(buffer.int16ChannelData(c)[i * buffer.stride()]);
            }
        }
        // The frames of the final call are appended before the loop stops.
        if (status == af::ConverterOutputStatus::endOfStream) break;
    }
    return result;
}

std::shared_ptr<af::PcmBuffer> sineBuffer(double rate, double hertz, std::uint32_t frames,
                                          std::uint32_t channels = 1) {
    auto buffer =
        std::make_shared<af::PcmBuffer>(*af::PcmBuffer::make(fmt(rate, channels), frames));
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < frames; ++i)
            buffer->floatChannelData(c)[i] =
                static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hertz * i / rate));
    return buffer;
}

}  // namespace

TEST(ConverterTest, MapsChannelsAndSampleTypesAtOneRate) {
    struct Case {
        const char* name;
        af::AudioFormat in;
        af::AudioFormat out;
        std::vector<float> inputPlane0;  // interleaved when the input is
        std::vector<float> inputPlane1;
        std::vector<std::vector<float>> expected;
    };
    // Worked values: averaging gives (1 + 0)/2 = 0.5, (0.5 + 0.25)/2 = 0.375 and (-1 + 1)/2 = 0.
    // For int16 the scale is 32767, so 0.5 gives 16383.5, which comes out as 16383, and 2.0 clamps
    // to 32767.
    const Case cases[] = {
        {"stereo to mono averages",
         fmt(16000, 2),
         fmt(16000, 1),
         {1, 0.5f, -1},
         {0, 0.25f, 1},
         {{0.5f, 0.375f, 0}}},
        {"interleaved to planes",
         fmt(16000, 2, true),
         fmt(16000, 2),
         {1, 2, 3, 4, 5, 6},
         {},
         {{1, 3, 5}, {2, 4, 6}}},
        {"mono to stereo copies",
         fmt(16000, 1),
         fmt(16000, 2),
         {0.1f, 0.2f},
         {},
         {{0.1f, 0.2f}, {0.1f, 0.2f}}},
        {"float to int16",
         fmt(16000, 1),
         fmt(16000, 1, false, af::CommonFormat::int16),
         {1.0f, -1.0f, 0.5f, 2.0f},
         {},
         {{32767, -32767, 16383, 32767}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Interleaved input keeps both channels in plane 0, so its six values are three frames.
        const auto frames =
            static_cast<std::uint32_t>(c.inputPlane0.size() / (c.in.isInterleaved() ? 2 : 1));
        auto buffer = std::make_shared<af::PcmBuffer>(*af::PcmBuffer::make(c.in, frames));
        buffer->setFrameLength(frames);
        std::copy(c.inputPlane0.begin(), c.inputPlane0.end(), buffer->floatChannelData(0));
        if (!c.inputPlane1.empty())
            std::copy(c.inputPlane1.begin(), c.inputPlane1.end(), buffer->floatChannelData(1));
        auto converter = af::Converter::make(c.in, c.out);
        ASSERT_TRUE(converter);
        // Output blocks of 2 frames make the three-frame inputs span two convert calls.
        EXPECT_EQ(drain(*converter, feed({buffer}), 2), c.expected);
    }
}

TEST(ConverterTest, ResamplesASineFaithfullyWhateverTheBlockSizes) {
    const double inRate = 44100, outRate = 16000, hertz = 440;
    const std::uint32_t frames = 44100;
    // Both channels carry the same sine, so the mono downmix should reproduce it unchanged at
    // amplitude 0.5.
    auto whole = sineBuffer(inRate, hertz, frames, 2);

    auto oneShot = af::Converter::make(whole->format(), fmt(outRate, 1));
    const auto reference = drain(*oneShot, feed({whole}), 100000)[0];
    // The filter's delay is compensated: the length follows the ratio and the sine lines up.
    EXPECT_NEAR(static_cast<double>(reference.size()), frames * outRate / inRate, 2.0);
    // 200 samples at each end are left out, where the filter sees the edges of the stream.
    for (std::size_t i = 200; i + 200 < reference.size(); ++i) {
        ASSERT_NEAR(reference[i], 0.5 * std::sin(2 * std::numbers::pi * hertz * i / outRate), 2e-3)
            << i;
    }

    // Feeding 1000-frame buffers into 333-frame outputs gives the same samples.
    std::vector<std::shared_ptr<const af::PcmBuffer>> blocks;
    // This makes 44 full blocks of 1000 frames and a last one of 100.
    for (std::uint32_t at = 0; at < frames; at += 1000) {
        const std::uint32_t n = std::min(1000u, frames - at);
        auto part = std::make_shared<af::PcmBuffer>(*af::PcmBuffer::make(whole->format(), n));
        part->setFrameLength(n);
        for (std::uint32_t c = 0; c < 2; ++c)
            std::copy_n(whole->floatChannelData(c) + at, n, part->floatChannelData(c));
        blocks.push_back(part);
    }
    auto chunked = af::Converter::make(whole->format(), fmt(outRate, 1));
    const auto blocked = drain(*chunked, feed(blocks), 333)[0];
    ASSERT_EQ(blocked.size(), reference.size());
    // Agreement to 1e-6 shows that block boundaries on either side change nothing.
    for (std::size_t i = 0; i < blocked.size(); ++i) ASSERT_NEAR(blocked[i], reference[i], 1e-6f);
}

TEST(ConverterTest, ReportsDryInputBadBuffersAndUnsupportedMappings) {
    // Six channels down to two is not a mapping the converter accepts.
    EXPECT_FALSE(af::Converter::make(fmt(48000, 6), fmt(48000, 2)));
    // 1000000 Hz to 1000 Hz is a 1000:1 ratio.
    EXPECT_FALSE(af::Converter::make(fmt(1000000, 1), fmt(1000, 1)));  // beyond the ratio range

    auto converter = af::Converter::make(fmt(16000, 1), fmt(8000, 1));
    auto out = *af::PcmBuffer::make(fmt(8000, 1), 64);
    std::string error;
    const af::ConverterInputBlock dry = [](std::uint32_t, af::ConverterInputStatus& status) {
        status = af::ConverterInputStatus::noDataNow;
        return std::shared_ptr<const af::PcmBuffer>();
    };
    // noDataNow surfaces as inputRanDry, not as end of stream, and leaves the output empty.
    EXPECT_EQ(converter->convert(out, dry, error), af::ConverterOutputStatus::inputRanDry);
    EXPECT_EQ(out.frameLength(), 0u);

    auto stereo = sineBuffer(16000, 100, 10, 2);
    // A stereo buffer given to a mono-input converter is an error whose message says the format
    // does not match.
    EXPECT_EQ(converter->convert(out, feed({stereo}), error), af::ConverterOutputStatus::error);
    EXPECT_NE(error.find("does not match"), std::string::npos);

    auto wrongOut = *af::PcmBuffer::make(fmt(16000, 1), 64);
    // The output buffer runs at 16000 Hz while the converter produces 8000 Hz, and it is refused
    // even with empty input.
    EXPECT_EQ(converter->convert(wrongOut, feed({}), error), af::ConverterOutputStatus::error);
}
