// Runs dictations of a 10 s recording through TranscriptionService with a recorder and an
// inserter that do nothing, an engine that returns a fixed text from a background thread
// (as the real engines do) and the real history service over a transcript store in a fresh
// folder. The pipeline's own time is the time from stopAndTranscribe to the completion
// (after the row is saved) minus the time the engine took from its call to its result. The
// store's own insert is timed alone as a reference.
//
//   bench_pipeline [dictations]     (default 200)
#include <stdlib.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dictation/AudioRecording.hpp"
#include "dictation/HistoryService.hpp"
#include "dictation/TextInserting.hpp"
#include "dictation/TranscriptionEngine.hpp"
#include "dictation/TranscriptionService.hpp"
#include "logging/LogSink.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "threads/Background.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace parlowen;

constexpr std::size_t kSamples = 10 * 16000;
constexpr double kGoalMs = 20.0;

class SilentRecorder final : public AudioRecording {
  public:
    bool isRecording() const override { return false; }
    float audioLevel() const override { return 0.0f; }
    bool hasPermission() const override { return true; }
    MicrophonePermissionStatus permissionStatus() const override {
        return MicrophonePermissionStatus::authorized;
    }
    std::optional<std::string> error() const override { return std::nullopt; }
    void setError(std::optional<std::string>) override {}
    void startRecording() override {}
    std::vector<float> stopRecording() override { return std::vector<float>(kSamples, 0.1f); }
    void checkPermission() override {}
    void requestPermission() override {}
};

class NoTyping final : public TextInserting {
  public:
    void insert(const std::string&) override {}
};

// A fixed text from the shared pool; records how long each call took to come back.
class FixedEngine final : public TranscriptionEngine {
  public:
    Clock::duration lastCall{};

    TranscriptionEngineKind kind() const override { return TranscriptionEngineKind::whisper; }
    bool isModelLoaded() const override { return true; }
    std::optional<std::string> modelName() const override { return "ggml-base.bin"; }
    void loadModel(const std::string&, Completion<void> done) override {
        complete(done, Outcome<void>::success());
    }
    void unloadModel() override {}
    void transcribe(std::vector<float> samples, Completion<std::string> done) override {
        const auto start = Clock::now();
        runInBackground<std::string>(
            [n = samples.size()] {
                return "The quick brown fox jumps over the lazy dog, " + std::to_string(n);
            },
            [this, start, done = std::move(done)](Outcome<std::string> outcome) {
                lastCall = Clock::now() - start;
                complete(done, std::move(outcome));
            });
    }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    std::string folder =
        (std::filesystem::temp_directory_path() / "bench-pipeline-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    auto store = quorvale::core::TranscriptStore::create(folder + "/transcripts.db");
    auto history = std::make_shared<HistoryService>(store);
    auto engine = std::make_shared<FixedEngine>();
    TranscriptionService service(
        std::make_shared<SilentRecorder>(), [engine] { return engine; },
        std::make_shared<NoTyping>(), history, nullptr, LogSink{});

    std::vector<double> pipeline, engineTimes;
    for (int i = 0; i < runs + 5; ++i) {
        bool finished = false;
        const auto start = Clock::now();
        service.stopAndTranscribe([&](Outcome<std::string> outcome) {
            if (!outcome.ok()) std::fprintf(stderr, "dictation failed\n");
            finished = true;
        });
        while (!finished) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const auto total = Clock::now() - start;
        if (i < 5) continue;  // warm-up
        pipeline.push_back(ms(total - engine->lastCall));
        engineTimes.push_back(ms(engine->lastCall));
    }
    // Reference: the store's own insert (its disk sync dominates) straight from this thread.
    std::vector<double> inserts;
    for (int i = 0; i < std::min(runs, 50); ++i) {
        const auto start = Clock::now();
        store->add_transcript("The quick brown fox jumps over the lazy dog", std::nullopt,
                              "ggml-base.bin");
        inserts.push_back(ms(Clock::now() - start));
    }
    const auto rows = store->get_count();
    std::filesystem::remove_all(folder);

    const double median = percentile(pipeline, 0.5);
    std::printf("dictations: %d of %zu samples, rows saved: %lld\n", runs, kSamples,
                static_cast<long long>(rows));
    std::printf("engine double (call to result): median %.3f ms\n", percentile(engineTimes, 0.5));
    std::printf("pipeline without the engine: median %.3f ms, p90 %.3f ms, max %.3f ms\n", median,
                percentile(pipeline, 0.9), percentile(pipeline, 1.0));
    std::printf("store insert alone: median %.3f ms\n", percentile(inserts, 0.5));
    std::printf("median / goal (%.0f ms): %.3f\n", kGoalMs, median / kGoalMs);
    return median < kGoalMs ? 0 : 2;
}
