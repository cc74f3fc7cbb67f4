// Voices cloned through an in-process Mimi encoder, and voice files written and read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/foundation/AudioWAV.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsVoiceCloner.hpp"
#include "tts/pocket_tts/support/PocketTtsStoreSupport.hpp"

namespace sonaveil::pockettest::cloner_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
namespace Cloner = PocketTtsVoiceCloner;

// Sample i is (i mod 512) / 8: exact in float16 too.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i % 512) / 8.0f;
    return samples;
}

// Returns the cloner's messages from the shared recording log, which each case clears first.
std::vector<std::string> clonerLog() {
    return hubtest::RecordingLog::shared()->messages("PocketTtsVoiceCloner");
}

// A prompt keeps one frame per 1920 samples of real audio, rounded up, but never more than the
// encoder gave. 24000 samples give 13 frames (12.5 rounded up). 300000 samples are cut to the
// 240000-sample window and give 125. 48000 samples would give 25, but the encoder gave only 5. The
// log pairs the window's sample count with the input's own length, so 300000 samples show as
// 12.5s.
TEST(PocketTtsVoiceCloner, FramesCoverTheRealAudioUpToWhatTheEncoderGave) {
    struct Case {
        const char* name;
        std::size_t samples;
        std::int64_t encoderFrames;
        MultiArrayDataType type;
        std::int64_t frames;
        const char* logLine;
    };
    const Case cases[] = {
        {"one second", 24000, 125, MultiArrayDataType::float32, 13,
         "Encoding 24000 samples (1.0s) padded/truncated to 240000"},
        {"longer than the window", 300000, 125, MultiArrayDataType::float32, 125,
         "Encoding 240000 samples (12.5s) padded/truncated to 240000"},
        {"fewer encoder frames", 48000, 5, MultiArrayDataType::float32, 5,
         "Encoded to 5 frames, using 5"},
        {"float16 output", 24000, 125, MultiArrayDataType::float16, 13,
         "Encoded to 125 frames, using 13"},
        {"column-major output", 24000, 20, MultiArrayDataType::float32, 13,
         "Encoded to 20 frames, using 13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hubtest::RecordingLog::shared()->clear();
        const std::vector<float> samples = ramp(c.samples);
        // Only this case has the echo encoder lay its output out column-major, and the prompt must
        // still come back in sample order.
        const bool transposed = std::string(c.name) == "column-major output";
        const PocketTtsVoiceData voice = Cloner::cloneVoice(
            samples, *echoEncoder(c.encoderFrames, c.type, 1024, 3, transposed));
        EXPECT_EQ(voice.promptLength, c.frames);
        // A cloned voice has no cache snapshot, so its prompt goes through cond_step at prefill.
        EXPECT_FALSE(voice.cacheSnapshot);
        ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(c.frames * 1024));
        // The echo encoder's frames are the window itself: the samples, then the padding.
        for (std::size_t i = 0; i < voice.audioPrompt.size(); ++i) {
            const float expected = i < samples.size() ? samples[i] : 0.0f;
            ASSERT_EQ(voice.audioPrompt[i], expected) << i;
        }
        EXPECT_THAT(clonerLog(), Contains(c.logLine));
    }
}

// The counting encoder returns no outputs and counts its calls. 23999 samples fall short of the
// one-second minimum, even though the message rounds them to 1.0s, and they are refused before the
// encoder runs. The echo encoders give an output of rank 2, one of width 512 and one of type
// int32; each is refused with a message naming its type and shape.
TEST(PocketTtsVoiceCloner, RefusesShortAudioAndOutputsOfAnotherLayout) {
    auto encoderCalls = std::make_shared<int>(0);
    const auto counting = CallableModel::make(
        describe({{"audio", {1, 1, 240000}}}, {}),
        [encoderCalls](const FeatureProvider&, platform::ml::ModelState*) {
            ++*encoderCalls;
            return Model::Features{};
        });
    struct Case {
        const char* name;
        std::shared_ptr<Model> encoder;
        std::size_t samples;
        const char* message;
    };
    const Case cases[] = {
        {"23999 samples", counting, 23999,
         "Audio too short for voice cloning: 1.0s (minimum 1.0s required)"},
        {"no conditioning", counting, 24000, "Failed to get conditioning output from encoder"},
        {"rank 2", echoEncoder(125, MultiArrayDataType::float32, 1024, 2), 24000,
         "Encoder conditioning is float32 [125, 1024]"},
        {"width 512", echoEncoder(125, MultiArrayDataType::float32, 512), 24000,
         "Encoder conditioning is float32 [1, 125, 512]"},
        {"int32", echoEncoder(125, MultiArrayDataType::int32), 24000,
         "Encoder conditioning is int32 [1, 125, 1024]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = caught<PocketTTSError>([&] { Cloner::cloneVoice(ramp(c.samples), *c.encoder); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), PocketTTSError::Kind::processingFailed);
        EXPECT_THAT(error->detail(), HasSubstr(c.message));
    }
    EXPECT_EQ(*encoderCalls, 1);  // only the call that got past the length check
}

// Saving writes 4 bytes per value, 125 × 1024 × 4 = 512000, logged as 500 KB. The 10 bytes already
// in the file are replaced whole.
TEST(PocketTtsVoiceCloner, VoiceFilesRoundTripAndTheirSizeIsCheckedFirst) {
    testsupport::TempDir dir;
    PocketTtsVoiceData voice{ramp(125 * 1024), 125, std::nullopt};
    const fs::path file = dir.path() / "voice.bin";
    writeBytes(file, Bytes(10, 0xff));  // replaced whole
    Cloner::saveVoice(voice, file);
    EXPECT_EQ(fs::file_size(file), 512000u);
    const PocketTtsVoiceData back = Cloner::loadVoice(file);
    EXPECT_EQ(back.audioPrompt, voice.audioPrompt);
    EXPECT_EQ(back.promptLength, 125);
    EXPECT_THAT(clonerLog(), Contains("Saved voice to voice.bin (500 KB)"));
    EXPECT_THAT(clonerLog(), Contains("Loaded voice from voice.bin: 125 frames (500 KB)"));

    struct Case {
        std::uint64_t bytes;
        const char* error;  // empty: loads as one frame
    };
    // Loading judges the size in whole floats before it reads any data. 4097 bytes hold 1024
    // floats and load as one frame, while 4100 bytes hold 1025 and are refused. 126 × 4096 + 4
    // bytes fail the divisibility check before the frame limit is reached. 2^33 bytes would be
    // 2097152 frames.
    const Case cases[] = {
        {4097, ""},
        {4100, "Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)"},
        {0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
        {126 * 4096, "Voice file too large: 126 frames (max 125)"},
        {126 * 4096 + 4, "Invalid voice file size: 516100 bytes (not divisible by embedding dim 1024)"},
        // Sparse and never read: the size alone refuses it.
        {std::uint64_t{1} << 33, "Voice file too large: 2097152 frames (max 125)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const fs::path sized = dir.path() / "sized.bin";
        // Each case starts from one frame of 1.5, which resize_file then cuts or extends to the
        // case's size.
        writeBytes(sized, floatBytes(std::vector<float>(1024, 1.5f)));
        fs::resize_file(sized, c.bytes);
        if (std::string(c.error).empty()) {
            const auto one = Cloner::loadVoice(sized);
            EXPECT_EQ(one.promptLength, 1);
            EXPECT_EQ(one.audioPrompt, std::vector<float>(1024, 1.5f));
            continue;
        }
        const auto error = caught<PocketTTSError>([&] { Cloner::loadVoice(sized); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->detail(), c.error);
    }
}

// An empty prompt is refused before any file is made. When a directory sits at the target path,
// saving throws is_a_directory and leaves the directory, its contents and nothing else in the
// folder.
TEST(PocketTtsVoiceCloner, SavingRefusesAnEmptyPromptAndAFolderInTheWay) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "voice.bin";
    PocketTtsVoiceData snapshotOnly{{}, 0, PocketTtsVoiceCacheSnapshot{}};
    const auto empty = caught<PocketTTSError>([&] { Cloner::saveVoice(snapshotOnly, file); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind(), PocketTTSError::Kind::processingFailed);
    EXPECT_FALSE(fs::exists(file));

    fs::create_directories(file / "kept");
    const auto folder = caught<std::system_error>(
        [&] { Cloner::saveVoice({ramp(1024), 1, std::nullopt}, file); });
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->code(), std::errc::is_a_directory);
    EXPECT_TRUE(fs::is_directory(file / "kept"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // Loading from a directory path also throws a std::system_error.
    const auto fifo = caught<std::system_error>([&] { Cloner::loadVoice(dir.path()); });
    EXPECT_TRUE(fifo);
}

// Each WAV is written at 24000 Hz, and the loader gives back all 48000 samples. Cloning those
// samples gives 48000 / 1920 = 25 frames.
TEST(PocketTtsVoiceCloner, AudioFilesAreReadAt24kHzAndAnEmptyOneIsRefused) {
    testsupport::TempDir dir;
    const auto write = [&](const std::string& name, const std::vector<float>& samples) {
        const auto wav = AudioWAV::data(samples, 24000);
        writeBytes(dir.path() / name, Bytes(wav.begin(), wav.end()));
        return dir.path() / name;
    };
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = (i % 2 == 0) ? 0.5f : -0.5f;
    EXPECT_EQ(Cloner::loadAudio(write("tone.wav", tone)).size(), 48000u);
    const auto voice = Cloner::cloneVoice(write("tone2.wav", tone), *echoEncoder(125));
    EXPECT_EQ(voice.promptLength, 25);

    // An empty WAV and a missing file are both reported under "Failed to load audio file: ".
    const auto empty = caught<PocketTTSError>([&] { Cloner::loadAudio(write("empty.wav", {})); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->detail(),
              "Failed to load audio file: Processing failed: Audio file contains no samples");
    const auto missing = caught<PocketTTSError>([&] { Cloner::loadAudio(dir.path() / "none.wav"); });
    ASSERT_TRUE(missing);
    EXPECT_THAT(missing->detail(), HasSubstr("Failed to load audio file: "));
}

}  // namespace
}  // namespace sonaveil::pockettest::cloner_test
