// The Whisper audio processor over tiny generated models: the real whisper.cpp path for loading
// and decoding, and stand-ins for the few whisper.cpp results a real model cannot be made to give.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestModels.hpp"
#include "audio/whisper_calls.hpp"
#include "logging/recorder.hpp"
#include "quorvale/core/core.hpp"
#include "system/System.hpp"

namespace {

namespace core = quorvale::core;
namespace fs = std::filesystem;
using core::CoreError;
using core::LogLevel;
using Kind = CoreError::Kind;
using parlowen::testsupport::makeTinyWhisperModel;
using parlowen::testsupport::ModelOutput;
using parlowen::testsupport::TinyWhisperOptions;

constexpr std::string_view kTarget = "quorvale_core::audio::processor";
constexpr const char* kPoisoned = "Failed to acquire lock: poisoned lock: another task failed inside";

std::vector<float> tone(std::size_t count, float amplitude) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = amplitude * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) /
                                          16000.0f);
    }
    return samples;
}

std::vector<float> noise(std::size_t count, float amplitude) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> samples(count);
    for (float& s : samples) s = dist(rng);
    return samples;
}

template <typename F>
void expectCoreError(F&& call, Kind kind, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), kind) << e.message();
        EXPECT_EQ(e.message(), message);
    }
}

// What a stand-in inference saw of one call.
struct SeenCall {
    whisper_full_params params;
    std::vector<float> samples;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    std::optional<std::string> vadModelPath;
};

class ProcessorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { parlowen::testsupport::silenceWhisperLogs(); }

    void SetUp() override {
        // Log records are read from the process's one forwarder; skip when another test of this
        // process installed its own.
        if (core::is_logging_initialized() && !installedHere()) {
            GTEST_SKIP() << "logging installed by another test of this process";
        }
        recorder_ = testsupport::installOnce(LogLevel::Trace).recorder;
        installedHere() = true;
        recorder_->take();
        std::string pattern = (fs::temp_directory_path() / "processor-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        if (recorder_) recorder_->setHook(nullptr);
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    static bool& installedHere() {
        static bool installed = false;
        return installed;
    }

    fs::path wordModel(const std::string& name = "ggml-base.bin", const std::string& word = " hello") {
        TinyWhisperOptions options;
        options.output = ModelOutput::Word;
        options.word = word;
        return makeTinyWhisperModel(dir_ / "models", options, name);
    }

    fs::path corruptModel() {
        const fs::path path = dir_ / "corrupt.bin";
        std::ofstream(path, std::ios::binary) << "lmgg this is not a ggml model at all";
        return path;
    }

    // Messages of the processor's records at a level.
    std::vector<std::string> messages(LogLevel level = LogLevel::Info) {
        std::vector<std::string> out;
        for (const auto& r : recorder_->take()) {
            if (r.target == kTarget && r.level == level) out.push_back(r.message);
        }
        return out;
    }

    // A processor whose inference is a stand-in that records its inputs and gives `segments`.
    std::shared_ptr<core::AudioProcessor> standInProcessor(std::vector<const char*> segments = {},
                                                           int result = 0) {
        core::detail::WhisperCalls calls;
        calls.fullWithState = [this, result](whisper_context*, whisper_state*,
                                             whisper_full_params p, const float* s, int n) {
            SeenCall seen{p, std::vector<float>(s, s + n), {}, {}, {}};
            if (p.language) seen.language = p.language;
            if (p.initial_prompt) seen.prompt = p.initial_prompt;
            if (p.vad_model_path) seen.vadModelPath = p.vad_model_path;
            seen_.push_back(std::move(seen));
            return result;
        };
        calls.segmentCount = [segments](whisper_state*) { return static_cast<int>(segments.size()); };
        calls.segmentText = [segments](whisper_state*, int i) { return segments.at(i); };
        auto processor = core::detail::ProcessorAccess::create(std::move(calls));
        processor->load_whisper_model(wordModel().string());
        recorder_->take();
        return processor;
    }

    std::shared_ptr<testsupport::Recorder> recorder_;
    fs::path dir_;
    std::vector<SeenCall> seen_;
};

TEST_F(ProcessorTest, TranscribesRealAudioWithAGeneratedModel) {
    auto processor = core::AudioProcessor::create();
    EXPECT_FALSE(processor->is_model_loaded());
    EXPECT_EQ(processor->get_loaded_model_name(), std::nullopt);

    const fs::path model = wordModel();
    processor->load_whisper_model(model.string());
    EXPECT_TRUE(processor->is_model_loaded());
    EXPECT_EQ(processor->get_loaded_model_name(), "ggml-base.bin");
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Loading Whisper model from: " + model.string(),
                              "GPU acceleration enabled (Metal on macOS)",
                              "Whisper context created",
                              "Creating persistent Whisper state...",
                              "Persistent state created - Metal/CoreML initialized",
                              "Whisper model loaded successfully: ggml-base.bin",
                          }));

    // One second of a quiet tone: padded, raised to full scale, decoded, filtered, joined.
    EXPECT_EQ(processor->transcribe_audio_samples(tone(16000, 0.3f)), "hello");
    const auto records = messages();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], "Starting transcription of 16000 samples");
    EXPECT_EQ(records[1].rfind("🎤 Audio stats: 1.20s, avg_energy=0.1", 0), 0u) << records[1];
    EXPECT_NE(records[1].find(", peak=0.3000, threshold=0.005"), std::string::npos) << records[1];
    EXPECT_EQ(records[2], "Transcribing 1.20s of audio (short mode: true)");
    EXPECT_EQ(records[3], "Transcription completed: 1 segments, 5 chars");

    // The same state serves every call.
    EXPECT_EQ(processor->transcribe_audio_samples(tone(6 * 16000, 0.5f)), "hello");
}

TEST_F(ProcessorTest, RandomModelOutputComesBackAsOneTrimmedLine) {
    auto processor = core::AudioProcessor::create();
    processor->load_whisper_model(makeTinyWhisperModel(dir_, {}, "random.bin").string());
    const std::string text = processor->transcribe_audio_samples(noise(2 * 16000, 0.4f));
    EXPECT_EQ(text.find("  "), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    if (!text.empty()) {
        EXPECT_NE(text.front(), ' ');
        EXPECT_NE(text.back(), ' ');
    }
    const auto records = messages();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().rfind("Transcription completed: ", 0), 0u);
}

}  // namespace
