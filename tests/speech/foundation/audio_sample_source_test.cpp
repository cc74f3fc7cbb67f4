/*
 * Tests the two sample sources, one held in memory and one backed by a mapped raw float file, and
 * the factory that decodes an audio file and streams it into such a raw file. expectCopyRules runs
 * one table of cases against both sources, so their clipping at the edges has to match exactly.
 * The factory tests check the file it creates: its name, mode, size and content against a
 * whole-file conversion, plus channel mixdown and cleanup. They also check that every failure
 * removes the file. AudioFolderTest points TMPDIR at dir_, so the factory's files land where the
 * tests can look for them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "foundation/audio_test_support.hpp"
#include "sonaveil/foundation/ArrayAudioSampleSource.hpp"
#include "sonaveil/foundation/AudioConverter.hpp"
#include "sonaveil/foundation/AudioSourceFactory.hpp"

namespace af = platform::audiofile;
using sonaveil::ArrayAudioSampleSource;
using sonaveil::AudioSampleSource;
using sonaveil::AudioSourceError;
using sonaveil::AudioSourceFactory;
using sonaveil::DiskBackedAudioSampleSource;
using sonaveil::MappedFile;

namespace {

class AudioSampleSourceTest : public sonaveil::test::AudioFolderTest {};

// Sample i holds the value i, so each copied value shows which index it came from.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i);
    return out;
}

// Runs the copy cases against any source holding ramp(100).
void expectCopyRules(const AudioSampleSource& source) {
    // A negative offset reads from sample 0 onward. Samples past index 99 leave the rest at -1. A
    // count of zero or less copies nothing. A count larger than the 10-slot destination stops at
    // 10.
    const struct {
        std::int64_t offset;
        std::int64_t count;
        std::vector<float> expected;  // the 10-element destination afterwards (starts at -1)
    } cases[] = {
        {-5, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {95, 10, {95, 96, 97, 98, 99, -1, -1, -1, -1, -1}},
        {100, 10, std::vector<float>(10, -1)},
        {20, 0, std::vector<float>(10, -1)},
        {20, -3, std::vector<float>(10, -1)},
        {40, 3, {40, 41, 42, -1, -1, -1, -1, -1, -1, -1}},
        {0, 50, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // never past the destination
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "," + std::to_string(c.count));
        // A fresh destination filled with -1 for each case, so any slot the copy did not touch
        // stays visible.
        std::vector<float> destination(10, -1.0f);
        source.copySamples(destination, c.offset, c.count);
        EXPECT_EQ(destination, c.expected);
    }
}

// Reinterprets each 4 bytes as a float in host byte order; a trailing remainder under 4 bytes is
// dropped by the division.
std::vector<float> readRaw(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

}  // namespace

TEST_F(AudioSampleSourceTest, BothSourcesFollowTheSameCopyRules) {
    const ArrayAudioSampleSource array(ramp(100));
    expectCopyRules(array);

    const auto raw = dir_ / "ramp.raw";
    const auto samples = ramp(100);
    // 100 floats make 400 bytes, and the two appended bytes make 402. sampleCount must still be
    // 402 / 4 rounded down, which is 100.
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
    // Two stray bytes at the end are not a whole sample.
    std::ofstream(raw, std::ios::binary | std::ios::app).write("xy", 2);
    const DiskBackedAudioSampleSource disk(MappedFile::map(raw), raw);
    EXPECT_EQ(disk.sampleCount(), 100);
    expectCopyRules(disk);

    std::vector<float> destination(4, -1.0f);
    // Empty sources, in memory and from a zero-length file, must leave the destination untouched.
    ArrayAudioSampleSource({}).copySamples(destination, 0, 4);
    std::ofstream(dir_ / "empty.raw");
    DiskBackedAudioSampleSource(MappedFile::map(dir_ / "empty.raw"), dir_ / "empty.raw")
        .copySamples(destination, 0, 4);
    EXPECT_EQ(destination, std::vector<float>(4, -1.0f));
}

TEST_F(AudioSampleSourceTest, FactoryStreamsAFileIntoAPrivateRawFile) {
    const AudioSourceFactory factory;
    const auto input =
        sonaveil::test::writeTone(dir_ / "ten.wav", af::FileType::wav, 44100, 2, 10.0, 440);
    // A 10 s stereo tone at 44.1 kHz, resampled to 16 kHz, should give about 10 × 16000 = 160000
    // mono samples (checked within 2 below).
    auto [source, seconds] = factory.makeDiskBackedSource(input, 16000);
    EXPECT_GE(seconds, 0.0);

    const auto& path = source.fileURL();
    EXPECT_EQ(path.parent_path(), dir_);
    // The name must hold an uppercase version-4 UUID between the fixed prefix and the .raw suffix.
    EXPECT_TRUE(std::regex_match(
        path.filename().string(),
        std::regex("sonaveil-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                   "[0-9A-F]{12}\\.raw")))
        << path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The file holds bare 4-byte floats with no header, so its size is exactly sampleCount × 4.
    EXPECT_EQ(static_cast<std::int64_t>(info.st_size), source.sampleCount() * 4);
    EXPECT_NEAR(static_cast<double>(source.sampleCount()), 160000.0, 2.0);

    // The samples are the tone at 16 kHz, the same as a whole-file conversion gives.
    const auto raw = readRaw(path);
    const auto whole = sonaveil::AudioConverter().resampleAudioFile(input);
    ASSERT_EQ(raw.size(), whole.size());
    for (std::size_t i = 0; i < raw.size(); ++i) ASSERT_NEAR(raw[i], whole[i], 1e-5f) << i;
    std::vector<float> window(1000);
    // Offset 80000 is 5 s into the tone; each sample is compared with the ideal 16 kHz tone at
    // that index.
    source.copySamples(window, 80000, 1000);
    for (std::size_t i = 0; i < window.size(); ++i)
        ASSERT_NEAR(window[i], sonaveil::test::tone(440, 16000, 80000 + i), 2e-3);

    // Copies share the mapping, which outlives the file.
    const DiskBackedAudioSampleSource copy = source;
    source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NO_THROW(source.cleanup());
    copy.copySamples(window, 80000, 1000);
    EXPECT_NEAR(window[0], sonaveil::test::tone(440, 16000, 80000), 2e-3);
}

TEST_F(AudioSampleSourceTest, SixChannelFlacIsMixedDown) {
    const auto input =
        sonaveil::test::writeTone(dir_ / "six.flac", af::FileType::flac, 48000, 6, 2.0, 300);
    // 2 s at 48 kHz over six identical channels, resampled to 8 kHz, gives about 16000 samples.
    // The mix must keep the single tone's amplitude.
    auto result = AudioSourceFactory().makeDiskBackedSource(input, 8000);
    EXPECT_NEAR(static_cast<double>(result.source.sampleCount()), 16000.0, 2.0);
    std::vector<float> window(500);
    result.source.copySamples(window, 4000, 500);
    for (std::size_t i = 0; i < window.size(); ++i)
        ASSERT_NEAR(window[i], sonaveil::test::tone(300, 8000, 4000 + i), 2e-3);
    result.source.cleanup();
}

TEST_F(AudioSampleSourceTest, FailuresLeaveNoTemporaryFileBehind) {
    const AudioSourceFactory factory;
    const auto wav =
        sonaveil::test::writeTone(dir_ / "in.wav", af::FileType::wav, 44100, 1, 0.2, 440);
    std::ofstream(dir_ / "garbage.wav") << "RIFF but not really";

    // Only a ratio with no converter, here 16000 from 44100 down to 10, gives "Unsupported audio
    // format". The other failures, including a rate of 0, are wrapped as a failed streaming source
    // creation.
    const struct {
        const char* name;
        std::filesystem::path file;
        int rate;
        std::string messageStart;
    } cases[] = {
        {"missing file", dir_ / "missing.wav", 16000,
         "Processing failed: Streaming audio source creation failed: "},
        {"not audio", dir_ / "garbage.wav", 16000,
         "Processing failed: Streaming audio source creation failed: "},
        {"no converter for the ratio", wav, 10, "Processing failed: Unsupported audio format "},
        {"rate of 0", wav, 0, "Processing failed: Streaming audio source creation failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            factory.makeDiskBackedSource(c.file, c.rate);
            FAIL() << "made a source";
        } catch (const AudioSourceError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.messageStart, 0), 0u) << error.what();
            // what() must be exactly the fixed prefix followed by message().
            EXPECT_EQ(std::string("Processing failed: ") + error.message(), error.what());
        }
        // dir_ is the temporary folder during the test, so a leftover streaming file from the
        // failed attempt would show up here.
        for (const auto& file : filesIn(dir_))
            EXPECT_EQ(file.filename().string().rfind("sonaveil-streaming-", 0), std::string::npos)
                << file;
    }
}
