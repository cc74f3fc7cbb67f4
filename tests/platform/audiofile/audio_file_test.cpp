/*
 * Round-trip tests for the audio file layer. Samples from a fixed per-channel pattern are written
 * with writeAudioFile into a per-test temporary folder, reopened with AudioFile::openForReading,
 * read back through a PcmBuffer in chunks, and compared within the quantisation step of each
 * encoding. Other tests pass a missing path, a text file and FLAC files with patched header bytes,
 * and expect opening to throw AudioFileError. They also check PcmBuffer's clamping and layout, and
 * the status codes SampleBuffer::copyPCMData returns for short or invalid input.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <audiofile/AudioFile.hpp>
#include <audiofile/AudioFileWriter.hpp>
#include <audiofile/SampleBuffer.hpp>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace af = platform::audiofile;
namespace fs = std::filesystem;

namespace {

class AudioFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep concurrent test binaries and separate tests out of
        // each other's folders; remove_all first clears anything a crashed earlier run left under
        // the same name.
        dir_ = fs::temp_directory_path() /
               ("audiofile-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// Frame i of channel c: distinct per channel and frame, inside ±1.
float pattern(std::size_t i, int c) {
    // With up to six channels the largest magnitude is 0.5 + 0.05 × 5 = 0.75, so integer encodings
    // never clip and the tolerances only have to cover rounding.
    return 0.5f * std::sin(0.01f * static_cast<float>(i) * static_cast<float>(c + 1)) +
           0.05f * static_cast<float>(c);
}

std::vector<float> interleavedPattern(std::size_t frames, int channels) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) out[i * channels + c] = pattern(i, c);
    return out;
}

struct FileCase {
    af::FileType type;
    af::SampleEncoding encoding;
    int rate;
    int channels;
    float tolerance;
};

}  // namespace

TEST_F(AudioFileTest, ReadsWavAndFlacInTheProcessingFormat) {
    // Each tolerance is about two quantisation steps: 1/16384 is twice 1/32768 for 16-bit, and
    // 1/4e6 = 2.5e-7 is about twice 1/8388608 for 24-bit; float32 must match exactly.
    const FileCase cases[] = {
        {af::FileType::wav, af::SampleEncoding::float32, 8000, 1, 0.0f},
        {af::FileType::wav, af::SampleEncoding::pcm16, 48000, 6, 1.0f / 16384},
        {af::FileType::flac, af::SampleEncoding::pcm16, 16000, 1, 1.0f / 16384},
        {af::FileType::flac, af::SampleEncoding::pcm24, 44100, 6, 1.0f / 4e6f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        const fs::path path = dir_ / (c.type == af::FileType::wav ? "a.wav" : "a.flac");
        const std::size_t frames = 5000;
        af::writeAudioFile(path, c.type, c.encoding, c.rate, c.channels,
                           interleavedPattern(frames, c.channels));

        auto file = af::AudioFile::openForReading(path);
        const auto& format = file.processingFormat();
        EXPECT_EQ(format.commonFormat(), af::CommonFormat::float32);
        EXPECT_FALSE(format.isInterleaved());
        EXPECT_EQ(format.sampleRate(), c.rate);
        EXPECT_EQ(format.channelCount(), static_cast<std::uint32_t>(c.channels));
        ASSERT_EQ(file.length(), static_cast<std::int64_t>(frames));

        // Read in uneven steps to cover the position bookkeeping.
        auto buffer = af::PcmBuffer::make(format, 1500);
        ASSERT_TRUE(buffer);
        std::size_t at = 0;
        while (file.framePosition() < file.length()) {
            file.read(*buffer, 1234);
            ASSERT_GT(buffer->frameLength(), 0u);
            for (int ch = 0; ch < c.channels; ++ch) {
                const float* plane = buffer->floatChannelData(ch);
                for (std::uint32_t i = 0; i < buffer->frameLength(); ++i) {
                    ASSERT_NEAR(plane[i], pattern(at + i, ch), c.tolerance);
                }
            }
            at += buffer->frameLength();
        }
        EXPECT_EQ(at, frames);
        // At the end, a read without a count leaves the buffer empty rather than failing.
        file.read(*buffer);
        EXPECT_EQ(buffer->frameLength(), 0u);
        fs::remove(path);
    }
}

TEST_F(AudioFileTest, RefusesMissingFilesAndImpossibleHeaders) {
    EXPECT_THROW(af::AudioFile::openForReading(dir_ / "missing.wav"), af::AudioFileError);

    std::ofstream(dir_ / "text.wav") << "not audio at all";
    EXPECT_THROW(af::AudioFile::openForReading(dir_ / "text.wav"), af::AudioFileError);

    // A FLAC header is trusted for its length: patch in a rate of 0 and a sample count of
    // 2^36 − 1 over 1000 real frames.
    const fs::path source = dir_ / "real.flac";
    af::writeAudioFile(source, af::FileType::flac, af::SampleEncoding::pcm16, 16000, 1,
                       interleavedPattern(1000, 1));
    std::vector<char> bytes;
    {
        std::ifstream in(source, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto writePatched = [&](const char* name, auto patch) {
        auto copy = bytes;
        patch(copy);
        std::ofstream(dir_ / name, std::ios::binary).write(copy.data(), copy.size());
        return dir_ / name;
    };
    const auto huge = writePatched("huge.flac", [](std::vector<char>& b) {
        // The low four bits of byte 21 and all of bytes 22 to 25 make 4 + 32 = 36 set bits, the
        // sample count named above.
        b[21] = static_cast<char>((b[21] & 0xF0) | 0x0F);
        b[22] = b[23] = b[24] = b[25] = static_cast<char>(0xFF);
    });
    const auto rate0 = writePatched("rate0.flac", [](std::vector<char>& b) {
        b[18] = b[19] = 0;
        b[20] = static_cast<char>(b[20] & 0x0F);
    });
    for (const auto& path : {huge, rate0}) {
        SCOPED_TRACE(path.filename().string());
        try {
            af::AudioFile::openForReading(path);
            FAIL() << "opened";
        } catch (const af::AudioFileError& error) {
            // Refusing is not enough: the error text has to name the offending file.
            EXPECT_NE(std::string(error.what()).find(path.filename().string()), std::string::npos);
        }
    }
}

TEST(PcmBufferTest, LayoutAndLimits) {
    const auto stereo = *af::AudioFormat::make(af::CommonFormat::float32, 16000, 2, true);
    auto buffer = *af::PcmBuffer::make(stereo, 4);
    buffer.setFrameLength(10);
    EXPECT_EQ(buffer.frameLength(), 4u);  // clamped to the capacity
    float* data = buffer.floatChannelData(0);
    // The stereo format is interleaved, so channel 0's pointer spans all 8 samples and channel 1's
    // copy picks the odd positions 1, 3, 5, 7; a float32 buffer offers no int16 data.
    for (int i = 0; i < 8; ++i) data[i] = static_cast<float>(i);
    EXPECT_EQ(buffer.floatChannelCopy(1), (std::vector<float>{1, 3, 5, 7}));
    EXPECT_EQ(buffer.int16ChannelData(0), nullptr);

    const auto wide = *af::AudioFormat::make(af::CommonFormat::float32, 16000, 1024, false);
    // 1024 float32 channels over 0xFFFFFFFF frames would take about 1.8e13 bytes, and make must
    // refuse rather than try.
    EXPECT_FALSE(af::PcmBuffer::make(wide, 0xFFFFFFFFu));
    EXPECT_FALSE(af::AudioFormat::make(af::CommonFormat::float32, 0.0, 1, false));
    EXPECT_FALSE(af::AudioFormat::make(af::CommonFormat::float32, NAN, 1, false));
    EXPECT_FALSE(af::AudioFormat::make(af::CommonFormat::float32, 16000, 0, false));
}

TEST(SampleBufferTest, CopiesPcmDataOrReportsWhyNot) {
    af::SampleBuffer sample;
    sample.formatDescription = af::StreamDescription{16000, false, false, 16, 2};
    sample.numSamples = 3;
    const std::int16_t frames[] = {1, -1, 2, -2, 3, -3};
    sample.data.resize(sizeof frames);
    std::memcpy(sample.data.data(), frames, sizeof frames);

    const auto format = *af::formatFromStreamDescription(*sample.formatDescription);
    auto buffer = *af::PcmBuffer::make(format, 3);
    // Three frames of two int16 channels are 12 bytes; index 5 of channel 0 being -3 shows the
    // copy keeps the interleaved order.
    ASSERT_EQ(sample.copyPCMData(0, 3, buffer), af::kSampleBufferNoError);
    EXPECT_EQ(buffer.int16ChannelData(0)[5], -3);

    auto small = *af::PcmBuffer::make(format, 2);
    EXPECT_EQ(sample.copyPCMData(0, 3, small), af::kSampleBufferArrayTooSmall);
    // Starting at frame 1 asks for frames 1 to 3 of a three-frame sample, one frame past the end.
    EXPECT_EQ(sample.copyPCMData(1, 3, buffer), af::kSampleBufferDataTooShort);
    sample.data.resize(4);
    // Four bytes hold only the first of the three frames requested.
    EXPECT_EQ(sample.copyPCMData(0, 3, buffer), af::kSampleBufferDataTooShort);
    sample.formatDescription->bitsPerChannel = 24;
    EXPECT_FALSE(af::formatFromStreamDescription(*sample.formatDescription));
    // With 24 bits the format check fails first, so the invalid-format status wins over the data
    // that is still too short.
    EXPECT_EQ(sample.copyPCMData(0, 3, buffer), af::kSampleBufferInvalidFormat);
}
