// The Whisper audio processor over tiny generated models: the real whisper.cpp path for loading
// and decoding, and stand-ins for the few whisper.cpp results a real model cannot be made to give.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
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

#include "FileModes.hpp"
#include "TestModels.hpp"
#include "audio/whisper_calls.hpp"
#include "logging/recorder.hpp"
#include "quorvale/core/core.hpp"
#include "system/System.hpp"
#include "test_model/ModelLayout.hpp"

namespace {

namespace core = quorvale::core;
namespace fs = std::filesystem;
using core::CoreError;
using core::LogLevel;
using Kind = CoreError::Kind;
using parlowen::testsupport::makeTinyWhisperModel;
using parlowen::testsupport::ModelOutput;
using parlowen::testsupport::TinyWhisperOptions;

// messages() keeps only records on this target, so the records forwarded from whisper.cpp are
// ignored.
constexpr std::string_view kTarget = "quorvale_core::audio::processor";
// The InternalError message a processor gives for every locked call once a fault has poisoned its
// lock.
constexpr const char* kPoisoned =
    "Failed to acquire lock: poisoned lock: another task failed inside";

using parlowen::testmodel::toneSamples;

// Every sample at the same magnitude, so the mean level is exact.
std::vector<float> square(std::size_t count, float amplitude) {
    // Alternates +a and -a, so the mean absolute level is exactly a; square(4, 0.5f) gives 0.5,
    // -0.5, 0.5, -0.5.
    std::vector<float> samples(count, amplitude);
    for (std::size_t i = 1; i < count; i += 2) samples[i] = -amplitude;
    return samples;
}

std::vector<float> noise(std::size_t count, float amplitude) {
    // The fixed seed 7 makes the noise, and with it the logged avg_energy values, the same on
    // every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> samples(count);
    for (float& s : samples) s = dist(rng);
    return samples;
}

template <typename F>
void expectCoreError(F&& call, Kind kind, const std::string& message) {
    // Fails the test when the call returns normally, and requires a thrown CoreError to match both
    // kind and message. Exceptions of any other type escape and fail the test.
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
    // A copy of the parameters. The strings that p points at are copied into the optionals below
    // so they can be checked after the call has returned.
    whisper_full_params params;
    std::vector<float> samples;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    std::optional<std::string> vadModelPath;
};

// Provides one Trace-level recorder for the whole process, a temporary directory per test, and
// seen_, which the replacement inference fills with what it was given.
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
        // mkdtemp needs a writable buffer, so the pattern is kept in a std::string and passed
        // through data().
        std::string pattern = (fs::temp_directory_path() / "processor-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        if (recorder_) recorder_->setHook(nullptr);
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // A function-local static shared by every test in the process.
    static bool& installedHere() {
        static bool installed = false;
        return installed;
    }

    // Word output makes the generated model decode to `word`. The file goes to dir_/models under
    // `name`, and that name is what get_loaded_model_name reports.
    fs::path wordModel(const std::string& name = "ggml-base.bin",
                       const std::string& word = " hello", bool multilingual = false) {
        TinyWhisperOptions options;
        options.output = ModelOutput::Word;
        options.word = word;
        options.multilingual = multilingual;
        return makeTinyWhisperModel(dir_ / "models", options, name);
    }

    fs::path corruptModel() {
        const fs::path path = dir_ / "corrupt.bin";
        // A file that is not a valid model; loading it fails with "the file ends inside the
        // header", as the load tests check.
        std::ofstream(path, std::ios::binary) << "lmgg this is not a ggml model at all";
        return path;
    }

    // Messages of the processor's records at a level.
    std::vector<std::string> messages(LogLevel level = LogLevel::Info) {
        std::vector<std::string> out;
        // take() drains every record, so records of other targets and levels are discarded rather
        // than left for the next call.
        for (const auto& r : recorder_->take()) {
            if (r.target == kTarget && r.level == level) out.push_back(r.message);
        }
        return out;
    }

    // A processor whose inference is a stand-in that records its inputs and gives `segments`.
    std::shared_ptr<core::AudioProcessor> standInProcessor(std::vector<const char*> segments = {},
                                                           int result = 0,
                                                           bool multilingual = false) {
        // Only the three inference calls are replaced. Loading still goes through the real calls,
        // which is why the generated model below loads normally.
        core::detail::WhisperCalls calls;
        // result is captured so every call returns the chosen status; 0 is whisper.cpp's success
        // value.
        calls.fullWithState = [this, result](whisper_context*, whisper_state*,
                                             whisper_full_params p, const float* s, int n) {
            SeenCall seen{p, std::vector<float>(s, s + n), {}, {}, {}};
            if (p.language) seen.language = p.language;
            if (p.initial_prompt) seen.prompt = p.initial_prompt;
            if (p.vad_model_path) seen.vadModelPath = p.vad_model_path;
            seen_.push_back(std::move(seen));
            return result;
        };
        calls.segmentCount = [segments](whisper_state*) {
            return static_cast<int>(segments.size());
        };
        // at() throws if the processor asks for an index past the given list.
        calls.segmentText = [segments](whisper_state*, int i) { return segments.at(i); };
        auto processor = core::detail::ProcessorAccess::create(std::move(calls));
        // The multilingual flag of the generated model decides how the language setting is passed
        // on.
        processor->load_whisper_model(wordModel("ggml-base.bin", " hello", multilingual).string());
        // Drops the load records so callers see only the records of their own transcriptions.
        recorder_->take();
        return processor;
    }

    std::shared_ptr<testsupport::Recorder> recorder_;
    fs::path dir_;
    std::vector<SeenCall> seen_;
};

// Follows the real path end to end: the load records in their order, then the four Info records of
// one transcription.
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
                              // ggml here has its CPU back end only
                              "Running on the CPU (no GPU back end in this whisper.cpp build)",
                              "Whisper context created",
                              "Creating persistent Whisper state...",
                              "Persistent state created",
                              "Whisper model loaded successfully: ggml-base.bin",
                          }));

    // One second of a quiet tone: padded, raised to full scale, decoded, filtered, joined.
    EXPECT_EQ(processor->transcribe_audio_samples(toneSamples(16000, 0.3f)), "hello");
    // 1.20s appears although 16,000 samples is 1 s, because the record shows the padded length:
    // 19,200 samples at 16 kHz.
    const auto records = messages();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], "Starting transcription of 16000 samples");
    // Only the leading digits of avg_energy are fixed, since the later digits depend on the tone's
    // shape. The peak of 0.3 is exact.
    EXPECT_EQ(records[1].rfind("🎤 Audio stats: 1.20s, avg_energy=0.1", 0), 0u) << records[1];
    EXPECT_NE(records[1].find(", peak=0.3000, threshold=0.005"), std::string::npos) << records[1];
    EXPECT_EQ(records[2], "Transcribing 1.20s of audio (short mode: true)");
    // 5 chars is the length of "hello" after the model's leading space has been trimmed.
    EXPECT_EQ(records[3], "Transcription completed: 1 segments, 5 chars");

    // The same state serves every call.
    EXPECT_EQ(processor->transcribe_audio_samples(toneSamples(6 * 16000, 0.5f)), "hello");
}

// With default options the decoded text cannot be predicted, so only its shape is checked: no
// doubled spaces, no line breaks and no spaces at either end.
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
    // Whatever was decoded, the run completes and logs its summary last.
    EXPECT_EQ(records.back().rfind("Transcription completed: ", 0), 0u);
}

// Empty and over-long input fail with InvalidAudio whether there is no model, a failed load or a
// good model. The length checks come before the model check.
TEST_F(ProcessorTest, LengthChecksComeBeforeTheModel) {
    auto processor = core::AudioProcessor::create();
    const auto failLoaded = core::AudioProcessor::create();
    // failLoaded attempted a corrupt file, so it holds no model either.
    EXPECT_THROW(failLoaded->load_whisper_model(corruptModel().string()), CoreError);
    auto loaded = core::AudioProcessor::create();
    loaded->load_whisper_model(wordModel().string());
    recorder_->take();

    // 30 × 60 × 16,000 = 28,800,000 samples is 30 minutes, so one more sample is refused; the
    // message reports it as 30.0 minutes.
    const std::vector<float> tooLong(28'800'001);
    for (const auto& p : {processor, failLoaded, loaded}) {
        expectCoreError([&] { p->transcribe_audio_samples({}); }, Kind::InvalidAudio,
                        "Cannot transcribe empty audio");
        expectCoreError(
            [&] { p->transcribe_audio_samples(tooLong); }, Kind::InvalidAudio,
            "Audio too long: 28800001 samples (30.0 minutes). Maximum is 30.0 minutes.");
    }
    for (const auto& p : {processor, failLoaded}) {
        expectCoreError([&] { p->transcribe_audio_samples(toneSamples(16000, 0.5f)); },
                        Kind::ModelNotLoaded, "Call load_whisper_model first");
    }
    EXPECT_TRUE(messages().empty());  // no "Starting transcription" without a model

    // The longest accepted recording: silent, so it ends at the energy check.
    EXPECT_EQ(loaded->transcribe_audio_samples(std::vector<float>(28'800'000)), "");
    EXPECT_EQ(messages().at(0), "Starting transcription of 28800000 samples");
}

// Each bad path fails with its own kind and message and leaves the processor as it was, both with
// no model and with a good model loaded first.
TEST_F(ProcessorTest, FailedLoadsKeepWhateverWasLoaded) {
    const fs::path folder = dir_ / "folder.bin";
    fs::create_directories(folder);
    const std::string missing = (dir_ / "missing.bin").string();
    const std::string good = wordModel().string();
    // A path with an embedded NUL is reported as not existing, and the message contains the whole
    // string, NUL included.
    const std::string withNul = good + std::string(1, '\0') + "x";
    const std::string corrupt = corruptModel().string();
    struct Case {
        std::string path;
        Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {missing, Kind::InvalidArgument, "Model path does not exist: " + missing},
        {"", Kind::InvalidArgument, "Model path does not exist: "},
        {withNul, Kind::InvalidArgument, "Model path does not exist: " + withNul},
        {folder.string(), Kind::InvalidArgument, "Model path is not a file: " + folder.string()},
        {corrupt, Kind::ModelLoadFailed, "the file ends inside the header"},
    };
    for (bool loadFirst : {false, true}) {
        auto processor = core::AudioProcessor::create();
        if (loadFirst) processor->load_whisper_model(good);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.message);
            expectCoreError([&] { processor->load_whisper_model(c.path); }, c.kind, c.message);
            // A failed load neither unloads the earlier model nor changes its name.
            EXPECT_EQ(processor->is_model_loaded(), loadFirst);
            EXPECT_EQ(processor->get_loaded_model_name(),
                      loadFirst ? std::optional<std::string>("ggml-base.bin") : std::nullopt);
        }
        if (loadFirst) {
            // The earlier model still decodes after all five failed loads.
            EXPECT_EQ(processor->transcribe_audio_samples(toneSamples(16000, 0.5f)), "hello");
        }
    }

    // A sound file that whisper.cpp still fails to load is reported as whisper.cpp's failure.
    core::detail::WhisperCalls noContextCalls;
    // A null context makes the load fail with ModelLoadFailed, and whisper.cpp's reason text is
    // appended to the message.
    noContextCalls.initContext = [](whisper_model_loader*, whisper_context_params) {
        return static_cast<whisper_context*>(nullptr);
    };
    auto noContext = core::detail::ProcessorAccess::create(std::move(noContextCalls));
    expectCoreError([&] { noContext->load_whisper_model(good); }, Kind::ModelLoadFailed,
                    "Failed to create Whisper context: Failed to create a new whisper context.");
    EXPECT_FALSE(noContext->is_model_loaded());

    // A context whose state cannot be made is released and the load fails.
    core::detail::WhisperCalls calls;
    std::atomic<int> contexts{0};
    // Counts the contexts created, so the test can show that exactly one real context was made
    // before state creation failed.
    calls.initContext = [&](whisper_model_loader* loader, whisper_context_params params) {
        ++contexts;
        return whisper_init_with_params_no_state(loader, params);
    };
    // A null state makes the load fail after a real context exists; the processor then reports no
    // model.
    calls.initState = [](whisper_context*) -> whisper_state* { return nullptr; };
    auto noState = core::detail::ProcessorAccess::create(std::move(calls));
    expectCoreError([&] { noState->load_whisper_model(good); }, Kind::ModelLoadFailed,
                    "Failed to create Whisper state: Failed to create a new whisper context.");
    EXPECT_EQ(contexts.load(), 1);
    EXPECT_FALSE(noState->is_model_loaded());
}

// The check and whisper.cpp read one open file: a damaged file renamed over the path between
// the two is not what whisper.cpp loads.
TEST_F(ProcessorTest, LoadReadsTheFileThatWasChecked) {
    // The rename runs inside initContext, after the processor has opened and checked the good
    // file. Decoding still works because loading reads that open file, not the path, which now
    // names the half file.
    const fs::path good = wordModel();
    const fs::path damaged = dir_ / "damaged.bin";
    const std::string bytes = parlowen::testsupport::readFile(good);
    parlowen::testsupport::writeFile(damaged, bytes.substr(0, bytes.size() / 2));
    core::detail::WhisperCalls calls;
    calls.initContext = [&](whisper_model_loader* loader, whisper_context_params params) {
        fs::rename(damaged, good);
        return whisper_init_with_params_no_state(loader, params);
    };
    auto processor = core::detail::ProcessorAccess::create(std::move(calls));
    processor->load_whisper_model(good.string());
    // The path now holds the truncated copy, which proves the rename ran before loading finished.
    EXPECT_EQ(fs::file_size(good), bytes.size() / 2);
    EXPECT_EQ(processor->transcribe_audio_samples(toneSamples(16000, 0.5f)), "hello");
}

TEST_F(ProcessorTest, ModelNameIsTheFileNameAndSwapsAndUnloadsKeepSettings) {
    auto processor = core::AudioProcessor::create();
    // Unloading with no model loaded logs nothing and changes nothing.
    processor->unload_model();
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(processor->is_model_loaded());

    // A language and prompt set before any load survive loading, swapping and unloading.
    processor->set_language("de");
    processor->set_initial_prompt("Parlowen");
    processor->load_whisper_model(wordModel("first.bin").string());
    // The second load replaces the first, and the name is the file name as it stands, quotes and
    // backslashes included.
    processor->load_whisper_model(wordModel("we\"ird\\.bin", " world").string());
    EXPECT_EQ(processor->get_loaded_model_name(), "we\"ird\\.bin");
    EXPECT_EQ(processor->transcribe_audio_samples(toneSamples(16000, 0.5f)), "world");
    recorder_->take();

    processor->unload_model();
    // The unload record shows the name in an escaped, quoted Some(...) form, so the quote and the
    // backslash appear escaped.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              R"(Unloading Whisper model: Some("we\"ird\\.bin"))",
                              "Whisper model unloaded",
                          }));
    EXPECT_FALSE(processor->is_model_loaded());
    EXPECT_EQ(processor->get_loaded_model_name(), std::nullopt);
    EXPECT_EQ(processor->get_language(), "de");
    EXPECT_EQ(processor->get_initial_prompt(), "Parlowen");
    expectCoreError([&] { processor->transcribe_audio_samples(toneSamples(16000, 0.5f)); },
                    Kind::ModelNotLoaded, "Call load_whisper_model first");

    // A file name that is not UTF-8 is not shown.
    processor->load_whisper_model(wordModel("\xff\xfe.bin").string());
    EXPECT_EQ(processor->get_loaded_model_name(), "unknown");
}

// Setters store any string, including an empty one, and log it in quotes without escaping. An
// embedded NUL throws InternalFailure and keeps the previous value.
TEST_F(ProcessorTest, SettingsAreStoredAsGivenAndNulIsRefused) {
    auto processor = core::AudioProcessor::create();
    EXPECT_EQ(processor->get_language(), std::nullopt);
    EXPECT_EQ(processor->get_initial_prompt(), std::nullopt);
    for (const char* code : {"", "auto", "de"}) {
        processor->set_language(code);
        EXPECT_EQ(processor->get_language(), code);
    }
    processor->set_language(std::nullopt);
    processor->set_initial_prompt("Names: \"Ada\"");
    processor->set_initial_prompt(std::nullopt);
    processor->set_initial_prompt("Quorvale");
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Language set: \"\"",
                              "Language set: \"auto\"",
                              "Language set: \"de\"",
                              "Language set to auto-detect",
                              "Initial prompt set: \"Names: \"Ada\"\"",
                              "Initial prompt cleared",
                              "Initial prompt set: \"Quorvale\"",
                          }));

    // The NUL language is refused, so the value stays unset from the set_language(std::nullopt)
    // call above.
    EXPECT_THROW(processor->set_language(std::string("d\0e", 3)), core::InternalFailure);
    EXPECT_THROW(processor->set_initial_prompt(std::string("a\0b", 3)), core::InternalFailure);
    EXPECT_EQ(processor->get_language(), std::nullopt);
    EXPECT_EQ(processor->get_initial_prompt(), "Quorvale");
}

// The VAD path checks mirror the model path checks: missing, NUL and directory paths are
// InvalidArgument. A regular file is accepted without being read, with or without a model loaded.
TEST_F(ProcessorTest, VadPathMustNameAFileAndLeavesTheTextAlone) {
    const fs::path folder = dir_ / "vad";
    fs::create_directories(folder);
    const fs::path vad = folder / "ggml-silero-v5.1.2.bin";
    std::ofstream(vad) << "not read by whisper_full_with_state";
    const std::string missing = (folder / "missing.bin").string();
    const std::string withNul = vad.string() + std::string(1, '\0');

    for (bool loaded : {false, true}) {
        auto processor = core::AudioProcessor::create();
        if (loaded) processor->load_whisper_model(wordModel().string());
        expectCoreError([&] { processor->set_vad_model_path(missing); }, Kind::InvalidArgument,
                        "VAD model path does not exist: " + missing);
        expectCoreError([&] { processor->set_vad_model_path(withNul); }, Kind::InvalidArgument,
                        "VAD model path does not exist: " + withNul);
        expectCoreError([&] { processor->set_vad_model_path(folder.string()); },
                        Kind::InvalidArgument, "VAD model path is not a file: " + folder.string());
        recorder_->take();
        processor->set_vad_model_path(vad.string());
        EXPECT_EQ(messages(), std::vector<std::string>{"VAD model path set: " + vad.string()});
        // With a model loaded, the next transcription enables VAD with the stored path, and the
        // decoded text is unchanged.
        if (loaded) {
            EXPECT_EQ(processor->transcribe_audio_samples(toneSamples(16000, 0.5f)), "hello");
            const auto records = messages();
            EXPECT_NE(std::find(records.begin(), records.end(),
                                "Enabling VAD with model: " + vad.string()),
                      records.end());
        }
    }
}

// Uses the recording inference on a multilingual model to check every parameter handed to
// whisper.cpp.
TEST_F(ProcessorTest, DecodingParametersFollowTheSettingsAndLength) {
    auto processor = standInProcessor({}, 0, /*multilingual=*/true);
    const fs::path vad = dir_ / "vad.bin";
    std::ofstream(vad) << "vad";

    // 4.99 s decodes as one segment, 5.0 s does not.
    processor->transcribe_audio_samples(square(79'840, 0.5f));
    processor->transcribe_audio_samples(square(80'000, 0.5f));
    // Square waves make avg_energy exactly the amplitude, 0.500000. Both lengths exceed 19,200
    // samples, so no padding changes the figures.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  "Starting transcription of 79840 samples",
                  "🎤 Audio stats: 4.99s, avg_energy=0.500000, peak=0.5000, threshold=0.005",
                  "Transcribing 4.99s of audio (short mode: true)",
                  "Transcription completed: 0 segments, 0 chars",
                  "Starting transcription of 80000 samples",
                  "🎤 Audio stats: 5.00s, avg_energy=0.500000, peak=0.5000, threshold=0.005",
                  "Transcribing 5.00s of audio (short mode: false)",
                  "Transcription completed: 0 segments, 0 chars",
              }));
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_TRUE(seen_[0].params.single_segment);
    EXPECT_FALSE(seen_[1].params.single_segment);

    const whisper_full_params& p = seen_[1].params;
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
    EXPECT_EQ(p.beam_search.beam_size, 5);
    EXPECT_FLOAT_EQ(p.beam_search.patience, -1.0f);
    // The thread count is capped at 4 however many compute threads the platform reports.
    EXPECT_EQ(p.n_threads, std::min(platform::system::libraryComputeThreads(), 4));
    EXPECT_FALSE(p.translate);
    EXPECT_TRUE(p.no_context);
    EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
    EXPECT_FALSE(p.token_timestamps);
    EXPECT_FALSE(p.no_timestamps);
    EXPECT_EQ(p.max_len, 0);
    EXPECT_EQ(p.audio_ctx, 0);
    EXPECT_TRUE(p.suppress_blank);
    EXPECT_TRUE(p.suppress_nst);
    // Decoding starts at temperature 0.2 and rises by 0.2 for each fallback; the entropy,
    // log-probability and no-speech thresholds below decide when a fallback happens or a segment
    // is dropped.
    EXPECT_FLOAT_EQ(p.temperature, 0.2f);
    EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
    EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
    EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
    EXPECT_FLOAT_EQ(p.no_speech_thold, 0.3f);
    // With nothing set, the language, prompt and VAD path are all null and vad is off.
    EXPECT_EQ(seen_[1].language, std::nullopt);
    EXPECT_EQ(seen_[1].prompt, std::nullopt);
    EXPECT_EQ(seen_[1].vadModelPath, std::nullopt);
    EXPECT_FALSE(p.vad);

    // A multilingual model receives "auto" unchanged.
    processor->set_language("auto");
    processor->set_initial_prompt("Quorvale, Parlowen");
    processor->set_vad_model_path(vad.string());
    recorder_->take();
    processor->transcribe_audio_samples(toneSamples(16000, 0.5f));
    const auto records = messages();
    // Seven records: the four of every run, with the language, prompt and VAD records placed after
    // "Transcribing" and before the completion record.
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[3], "Using fixed language: \"auto\"");
    EXPECT_EQ(records[4], "Using initial prompt: \"Quorvale, Parlowen\"");
    EXPECT_EQ(records[5], "Enabling VAD with model: " + vad.string());
    const SeenCall& set = seen_.back();
    EXPECT_EQ(set.language, "auto");
    EXPECT_EQ(set.prompt, "Quorvale, Parlowen");
    EXPECT_EQ(set.vadModelPath, vad.string());
    EXPECT_TRUE(set.params.vad);
    // The VAD threshold is the same 0.55 that get_default_vad_threshold() returns.
    EXPECT_FLOAT_EQ(set.params.vad_params.threshold, 0.55f);
    EXPECT_EQ(set.params.vad_params.min_speech_duration_ms, 250);
    EXPECT_EQ(set.params.vad_params.min_silence_duration_ms, 500);
    EXPECT_EQ(set.params.vad_params.max_speech_duration_s, std::numeric_limits<float>::max());
    EXPECT_EQ(set.params.vad_params.speech_pad_ms, 160);
    EXPECT_FLOAT_EQ(set.params.vad_params.samples_overlap, 0.1f);
}

// An English-only model decodes in English whatever the setting, so whisper.cpp never spends an
// encoder run detecting the language; a multilingual model gets the setting as it is.
TEST_F(ProcessorTest, EnglishOnlyModelsSkipLanguageDetection) {
    struct Case {
        bool multilingual;
        std::optional<std::string> setting;
        std::optional<std::string> passed;
    };
    const Case cases[] = {
        {false, std::nullopt, "en"},
        {false, "auto", "en"},
        {false, "", "en"},
        {false, "de", "en"},
        {true, std::nullopt, std::nullopt},
        {true, "auto", "auto"},
        {true, "de", "de"},
    };
    // Each case builds its own processor and model, so the model's vocabulary is the only thing
    // that changes between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.multilingual ? "multilingual, " : "English-only, ") +
                     c.setting.value_or("(unset)"));
        std::vector<std::optional<std::string>> passed;
        core::detail::WhisperCalls calls;
        // Records the language pointer whisper.cpp receives, then runs the real inference.
        calls.fullWithState = [&passed](whisper_context* ctx, whisper_state* state,
                                        whisper_full_params p, const float* s, int n) {
            passed.push_back(p.language ? std::optional<std::string>(p.language) : std::nullopt);
            return whisper_full_with_state(ctx, state, p, s, n);
        };
        auto processor = core::detail::ProcessorAccess::create(std::move(calls));
        processor->load_whisper_model(
            wordModel(c.multilingual ? "ggml-multi.bin" : "ggml-en.bin", " hello", c.multilingual)
                .string());
        processor->set_language(c.setting);
        recorder_->take();
        EXPECT_EQ(processor->transcribe_audio_samples(toneSamples(16'000, 0.5f)), "hello");
        // Exactly one inference runs. English-only models get "en" whatever the setting;
        // multilingual models get the setting unchanged, or null when it is unset.
        EXPECT_EQ(passed, (std::vector<std::optional<std::string>>{c.passed}));
        // The Debug record appears only when the setting was overridden.
        const auto debug = messages(LogLevel::Debug);
        EXPECT_EQ(std::count(debug.begin(), debug.end(), "English-only model: decoding as \"en\""),
                  c.multilingual ? 0 : 1);
    }
}

// Input shorter than 19,200 samples (1.2 s) is padded with zeros. Up to 2,400 samples of the
// shortfall go before the audio and the rest after it. For example, 16,000 samples gives 2,400
// before and 800 after, and 1,000 samples gives 2,400 before and 15,800 after.
TEST_F(ProcessorTest, ShortAudioIsNormalisedAndPaddedWithSilence) {
    auto processor = standInProcessor();
    struct Case {
        std::size_t n;
        std::size_t pre;
        std::size_t post;
    };
    for (const Case& c : {Case{16'000, 2'400, 800}, Case{18'000, 1'200, 0}, Case{19'200, 0, 0},
                          Case{1'000, 2'400, 15'800}}) {
        SCOPED_TRACE(c.n);
        seen_.clear();
        std::vector<float> samples = toneSamples(c.n, 0.25f);
        // The NaN sample must reach whisper.cpp as 0.0.
        samples[1] = std::numeric_limits<float>::quiet_NaN();
        samples[2] = 3.0f;  // clamped to full scale, which is then the peak
        processor->transcribe_audio_samples(samples);
        ASSERT_EQ(seen_.size(), 1u);
        const std::vector<float>& buffer = seen_[0].samples;
        ASSERT_EQ(buffer.size(), std::max<std::size_t>(c.n, 19'200));
        for (std::size_t i = 0; i < c.pre; ++i) ASSERT_EQ(buffer[i], 0.0f) << i;
        for (std::size_t i = 0; i < c.post; ++i) ASSERT_EQ(buffer[c.pre + c.n + i], 0.0f) << i;
        // Index pre + 1 holds the NaN sample and pre + 2 the clamped one.
        EXPECT_EQ(buffer[c.pre + 1], 0.0f);
        EXPECT_EQ(buffer[c.pre + 2], 1.0f);
        // Once the clamped sample has made the peak 1.0, raising to full scale leaves the other
        // samples as they were.
        EXPECT_FLOAT_EQ(buffer[c.pre + 10], samples[10]);
        const auto debug = messages(LogLevel::Debug);
        const std::string padded = fmt::format(
            "Padded audio from {} to 19200 samples (pre: {}, post: {})", c.n, c.pre, c.post);
        // The padding record appears only when padding happened; exactly 19,200 samples needs
        // none.
        EXPECT_EQ(std::count(debug.begin(), debug.end(), padded), c.n < 19'200 ? 1 : 0);
    }
}

// The energy check runs on the samples as given, before any scaling, and a skipped recording never
// reaches inference.
TEST_F(ProcessorTest, NearSilenceIsJudgedOnTheRecordingBeforeNormalisation) {
    auto processor = standInProcessor({"never read"});
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> samples;
        const char* skipRecord;  // nullptr: decoded
    };
    const Case cases[] = {
        {"all zero", std::vector<float>(32'000),
         "🔇 Skipping transcription: avg_energy 0.000000 < threshold 0.005"},
        // Raised to full scale this hiss would read as speech.
        {"quiet noise", noise(32'000, 0.004f),
         "🔇 Skipping transcription: avg_energy 0.002004 < threshold 0.005"},
        {"not finite", std::vector<float>(32'000, std::numeric_limits<float>::quiet_NaN()),
         "🔇 Skipping transcription: avg_energy 0.000000 < threshold 0.005"},
        {"one loud click",
         [&] {
             std::vector<float> s(32'000);
             s[100] = inf;  // counts as silence, not as full scale
             // The mean level is 0.9 / 32,000 = 0.000028, far below 0.005, so one click does not
             // count as speech, and the infinite sample adds nothing.
             s[200] = 0.9f;
             return s;
         }(),
         "🔇 Skipping transcription: avg_energy 0.000028 < threshold 0.005"},
        {"quiet speech level", noise(32'000, 0.02f), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen_.clear();
        // The skip path returns before inference, so seen_ stays empty and the third Info record
        // is the skip message, after the start and stats records.
        const std::string text = processor->transcribe_audio_samples(c.samples);
        const auto records = messages();
        if (c.skipRecord != nullptr) {
            EXPECT_EQ(text, "");
            EXPECT_TRUE(seen_.empty());
            ASSERT_EQ(records.size(), 3u);
            EXPECT_EQ(records[2], c.skipRecord);
        } else {
            // Uniform noise up to 0.02 averages about 0.01, above the 0.005 threshold, so the
            // audio is decoded and its one segment returned.
            EXPECT_EQ(text, "never read");
            EXPECT_EQ(seen_.size(), 1u);
        }
    }
}

TEST_F(ProcessorTest, SegmentsAreFilteredAndJoinedIntoOneLine) {
    struct Case {
        std::vector<const char*> segments;
        std::string text;
        std::vector<std::string> filtered;  // records, in order
    };
    // Each segment is trimmed and its inner white space collapsed to single spaces. Ill-formed
    // UTF-8 becomes U+FFFD, and segments are joined with one space. Segments the hallucination
    // filter flags are dropped, each with an Info record, plus a summary record when none are
    // left.
    const Case cases[] = {
        {{"Hello", "world."}, "Hello world.", {}},
        {{" Hello", " world."}, "Hello world.", {}},
        {{"first line\nsecond\t line", "  end  "}, "first line second line end", {}},
        {{"caf\xC3", "ok"}, "caf\uFFFD ok", {}},
        {{" you ", "Thank you"},
         "",
         {"⚠️ Filtered segment as hallucination (audio: 1.2s): 'you'",
          "⚠️ Filtered segment as hallucination (audio: 1.2s): 'Thank you'",
          "🔇 All 2 segments filtered as hallucinations"}},
        {{"Dictated text", "[Music]"},
         "Dictated text",
         {"⚠️ Filtered segment as hallucination (audio: 1.2s): '[Music]'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new processor for each case, so its segment list is the only input that changes.
        auto processor = standInProcessor(c.segments);
        EXPECT_EQ(processor->transcribe_audio_samples(toneSamples(16'000, 0.5f)), c.text);
        auto records = messages();
        ASSERT_GE(records.size(), 4u + c.filtered.size());
        // The filter records sit just before the final completion record, so the slice stops one
        // short of the end.
        const std::vector<std::string> tail(
            records.end() - 1 - static_cast<long>(c.filtered.size()), records.end() - 1);
        EXPECT_EQ(tail, c.filtered);
        // The segment count includes filtered segments, and chars is the byte length of the joined
        // text; "Hello world." is 12.
        EXPECT_EQ(records.back(), fmt::format("Transcription completed: {} segments, {} chars",
                                              c.segments.size(), c.text.size()));
    }
}

// Status codes -1, 7 and 8 map to their own reason texts; other codes, negative or positive, give
// the generic text with the code appended.
TEST_F(ProcessorTest, InferenceFailuresNameWhisperCppsReason) {
    struct Case {
        int result;
        std::string reason;
    };
    const Case cases[] = {
        {-1, "Failed to calculate the spectrogram for some reason."},
        {7, "Failed to run the encoder."},
        {8, "Failed to run the decoder."},
        {-6, "Generic whisper error. Varies depending on the function. Error code: -6"},
        {3, "Generic whisper error. Varies depending on the function. Error code: 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        auto processor = standInProcessor({"unused"}, c.result);
        expectCoreError([&] { processor->transcribe_audio_samples(toneSamples(16'000, 0.5f)); },
                        Kind::TranscriptionFailed, "Whisper inference failed: " + c.reason);
        // Nothing is broken by a failed inference.
        EXPECT_TRUE(processor->is_model_loaded());
        // A setter still works after the failure, so the failed inference did not poison the lock.
        processor->set_language("en");
        EXPECT_EQ(processor->get_language(), "en");
    }
}

// What the decoder steps of one inference gave: how many steps filtered their logits, and the
// first whose logits held a NaN or +infinity (whisper.cpp sets -infinity itself).
struct DecoderSteps {
    // count is incremented on every decoder step. firstBroken stays -1 until a step sees a NaN or
    // +infinity.
    std::atomic<int> count{0};
    std::atomic<int> firstBroken{-1};
};

// A processor whose inference is whisper.cpp's, with every decoder step counted before the
// processor's own logits filter sees it. The decoder's token limit is cut to 8 per temperature:
// a run that goes on after broken logits then ends in seconds with garbage instead of a minute.
std::shared_ptr<core::AudioProcessor> countingProcessor(DecoderSteps& steps) {
    // Carries the counters together with the processor's own filter, so the wrapper can pass each
    // step on after inspecting it.
    struct Forward {
        DecoderSteps* steps;
        whisper_logits_filter_callback next;
        void* nextData;
    };
    core::detail::WhisperCalls calls;
    calls.fullWithState = [&steps](whisper_context* ctx, whisper_state* state,
                                   whisper_full_params p, const float* s, int n) {
        // Saved before p is rewritten, so the processor's own filter still runs after the count.
        Forward forward{&steps, p.logits_filter_callback, p.logits_filter_callback_user_data};
        p.logits_filter_callback = [](whisper_context* c, whisper_state* st,
                                      const whisper_token_data* tokens, int tokenCount,
                                      float* logits, void* data) {
            auto* f = static_cast<Forward*>(data);
            // The post-increment returns the old value, so steps are numbered from 0.
            const int step = f->steps->count++;
            const int vocab = whisper_n_vocab(c);
            for (int i = 0; i < vocab; ++i) {
                if (std::isnan(logits[i]) || logits[i] == std::numeric_limits<float>::infinity()) {
                    int none = -1;
                    // compare_exchange keeps only the first broken step's number, even if later
                    // steps are broken too.
                    f->steps->firstBroken.compare_exchange_strong(none, step);
                    break;
                }
            }
            // Passing the step on lets the processor's filter see the broken logits and end the
            // run.
            if (f->next) f->next(c, st, tokens, tokenCount, logits, f->nextData);
        };
        // forward lives on this lambda's stack until whisper_full_with_state returns, so the
        // pointer stays valid for every callback.
        p.logits_filter_callback_user_data = &forward;
        p.max_tokens = 8;
        return whisper_full_with_state(ctx, state, p, s, n);
    };
    return core::detail::ProcessorAccess::create(std::move(calls));
}

// Models whose values break down in the computation although every stored value is finite:
// whisper.cpp would decode each window to its token limit at every fallback temperature (over
// a minute for one second of audio) and hand back a line of one repeated token. The
// transcription fails instead, right after the first step whose logits are not finite, names
// the cause, and leaves the processor usable.
TEST_F(ProcessorTest, AModelWhoseValuesBreakDownFailsAtTheFirstBrokenStep) {
    using parlowen::testmodel::ModelLayout;
    using parlowen::testmodel::WeightType;
    struct Case {
        const char* name;
        WeightType type;
        std::function<void(std::string& file, const ModelLayout& layout)> damage;
    };
    const Case cases[] = {
        // The spectrogram overflows: NaN from the encoder on.
        {"mel filters at 3.4e38", WeightType::F16,
         [](std::string& f, const ModelLayout& layout) {
             // Every 4-byte float from melOffset + 8 up to vocabOffset is overwritten with this
             // value.
             constexpr float kHuge = 3.4e38f;
             for (std::size_t at = layout.melOffset + 8; at < layout.vocabOffset; at += 4) {
                 std::memcpy(&f[at], &kHuge, sizeof kHuge);
             }
         }},
        // Seven exponent bits flipped in a zero of the final layer norm's bias make it 1.7e38,
        // and the q4_k output projection overflows to +infinity. (Flipped bits inside q4_k
        // blocks keep every weight below 7e7: they give finite garbage, not broken logits.)
        {"flipped bits in a vector of a q4_k model", WeightType::Q4_K,
         [](std::string& f, const ModelLayout& layout) {
             for (const auto& t : layout.tensors) {
                 // The +4 picks the bias's second float and the +3 that float's top byte. XOR with
                 // 0x7f turns the stored zero into the large value the comment above describes.
                 if (t.name == "decoder.ln.bias") f[t.dataOffset + 4 + 3] ^= 0x7f;
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TinyWhisperOptions options;
        options.output = ModelOutput::Word;
        options.weightType = c.type;
        options.nState = c.type == WeightType::Q4_K ? 256 : 16;  // whole q4_k blocks
        const fs::path sound = makeTinyWhisperModel(dir_ / "sound", options, "ggml-sound.bin");
        std::string bytes = parlowen::testsupport::readFile(sound);
        const ModelLayout layout = parlowen::testmodel::readModelLayout(bytes);
        // The damage functions rely on the parsed offsets, so an incomplete layout would point
        // them at the wrong bytes.
        ASSERT_TRUE(layout.complete);
        c.damage(bytes, layout);
        const fs::path damaged = dir_ / "models" / "ggml-damaged.bin";
        // The damaged copy goes into its own folder, so the sound model stays available for the
        // reload below.
        parlowen::testsupport::writeFile(damaged, bytes);

        DecoderSteps steps;
        auto processor = countingProcessor(steps);
        processor->load_whisper_model(damaged.string());
        expectCoreError([&] { processor->transcribe_audio_samples(toneSamples(16'000, 0.5f)); },
                        Kind::TranscriptionFailed,
                        "Whisper inference failed: the model computed values that are not "
                        "finite; the model file may be damaged");
        // ASSERT, because without a broken step the comparison below would be made against -1.
        ASSERT_GE(steps.firstBroken, 0) << "no broken logits in " << steps.count << " steps";
        // count equal to firstBroken + 1 means no decoder step ran after the first broken one.
        EXPECT_EQ(steps.count, steps.firstBroken + 1);

        // The same processor goes on with the sound model, which decodes its word in two steps.
        steps.count = 0;
        steps.firstBroken = -1;
        processor->load_whisper_model(sound.string());
        EXPECT_EQ(processor->transcribe_audio_samples(toneSamples(16'000, 0.5f)), "hello");
        EXPECT_EQ(steps.firstBroken, -1);
        EXPECT_EQ(steps.count, 2);
    }
}

// A language change while a long dictation decodes returns at once (ordering, not timing: the
// transcription is held inside whisper.cpp's run until the settings calls have returned), and
// the running transcription keeps the settings it started with.
TEST_F(ProcessorTest, SettingsCallsDoNotWaitForARunningTranscription) {
    auto processor = core::AudioProcessor::create();
    processor->load_whisper_model(wordModel().string());
    const fs::path vad = dir_ / "vad.bin";
    std::ofstream(vad) << "vad";

    std::promise<void> decoding;
    std::promise<void> settingsDone;
    std::future<void> settingsDoneFuture = settingsDone.get_future();
    std::atomic<bool> settingsReturnedInTime{false};
    // The hook runs on the dictation thread when the "Transcribing" record is logged, and holds
    // the transcription there until the settings calls have returned or 30 s have passed.
    recorder_->setHook([&](const testsupport::Record& r) {
        if (r.message.rfind("Transcribing ", 0) != 0) return;
        // Lets the main thread start its settings calls.
        decoding.set_value();
        // A guard against a hang if the settings calls wait for this transcription.
        settingsReturnedInTime =
            settingsDoneFuture.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });

    std::string text;
    std::thread dictation(
        [&] { text = processor->transcribe_audio_samples(toneSamples(16'000, 0.5f)); });
    decoding.get_future().wait();
    // Cleared before the next transcription, whose own "Transcribing" record would otherwise call
    // set_value a second time and throw.
    recorder_->setHook(nullptr);
    processor->set_language("de");
    processor->set_initial_prompt("Parlowen");
    processor->set_vad_model_path(vad.string());
    EXPECT_TRUE(processor->is_model_loaded());
    EXPECT_EQ(processor->get_loaded_model_name(), "ggml-base.bin");
    EXPECT_EQ(processor->get_language(), "de");
    // Releases the held transcription only after every settings call has returned.
    settingsDone.set_value();
    dictation.join();
    // True only if the setters returned within the 30 s wait, that is, without waiting for the
    // transcription.
    EXPECT_TRUE(settingsReturnedInTime);
    EXPECT_EQ(text, "hello");

    auto records = messages();
    // The held run logs no "Using" record: it kept the settings it started with, and none were set
    // then.
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const std::string& m) { return m.rfind("Using ", 0) == 0; }),
              0);
    // The next run picks up the new language, prompt and VAD path.
    processor->transcribe_audio_samples(toneSamples(16'000, 0.5f));
    records = messages();
    for (const std::string& expected : {std::string("Using fixed language: \"de\""),
                                        std::string("Using initial prompt: \"Parlowen\""),
                                        "Enabling VAD with model: " + vad.string()}) {
        EXPECT_NE(std::find(records.begin(), records.end(), expected), records.end()) << expected;
    }
}

// A throwing log callback is a fault of a non-CoreError type inside transcription, and it poisons
// the processor's lock.
TEST_F(ProcessorTest, AFaultDuringTranscriptionBreaksTheProcessor) {
    auto processor = core::AudioProcessor::create();
    const std::string good = wordModel().string();
    processor->load_whisper_model(good);
    processor->set_language("de");
    recorder_->setHook([](const testsupport::Record& r) {
        if (r.message.rfind("Starting transcription", 0) == 0)
            throw std::runtime_error("log sink failed");
    });
    // The callback's exception comes back to the caller as InternalFailure.
    EXPECT_THROW(processor->transcribe_audio_samples(toneSamples(16'000, 0.5f)),
                 core::InternalFailure);
    recorder_->setHook(nullptr);
    recorder_->take();

    // On a poisoned processor the getters report empty values instead of throwing, even though a
    // language and model were set before.
    EXPECT_EQ(processor->get_language(), std::nullopt);
    EXPECT_EQ(processor->get_initial_prompt(), std::nullopt);
    EXPECT_EQ(processor->get_loaded_model_name(), std::nullopt);
    EXPECT_FALSE(processor->is_model_loaded());
    // The setters and unload return without throwing and log nothing.
    processor->set_language("en");
    processor->set_initial_prompt("x");
    processor->unload_model();
    EXPECT_TRUE(messages().empty());

    const std::string vad = corruptModel().string();
    // Calls that reach the lock fail with the poisoned InternalError.
    expectCoreError([&] { processor->load_whisper_model(good); }, Kind::InternalError, kPoisoned);
    // The VAD file exists and is a regular file, so the path checks pass and the call reaches the
    // lock.
    expectCoreError([&] { processor->set_vad_model_path(vad); }, Kind::InternalError, kPoisoned);
    expectCoreError([&] { processor->transcribe_audio_samples(toneSamples(16'000, 0.5f)); },
                    Kind::InternalError, kPoisoned);
    // Checks that need no lock still come first.
    expectCoreError([&] { processor->load_whisper_model(vad); }, Kind::ModelLoadFailed,
                    "the file ends inside the header");
    // Empty audio is refused before the lock too, so InvalidAudio is reported instead of the
    // poisoned error.
    expectCoreError([&] { processor->transcribe_audio_samples({}); }, Kind::InvalidAudio,
                    "Cannot transcribe empty audio");
}

}  // namespace
