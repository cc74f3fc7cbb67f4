#pragma once
// Test doubles and helpers for the dictation services: a recorder, an inserter, a history, a
// scripted engine, a Parakeet engine, a Qt event loop per test and tiny model folders.
#include <QCoreApplication>
#include <QTest>
#include <QThreadPool>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestModels.hpp"
#include "dictation/AudioRecording.hpp"
#include "dictation/HistoryServiceProtocol.hpp"
#include "dictation/ParakeetEngineControl.hpp"
#include "dictation/TextInserting.hpp"
#include "ui/MainQueue.hpp"

namespace parlowen::testing {

// One QCoreApplication for the test, so completions reach the GUI thread through its queue.
class EventLoop {
  public:
    EventLoop() : app_(argc_, argv_) {}
    // Background work a test left running ends while the application still stands: Qt clears
    // its application pointer before it waits for the pool, and the work posts its outcome.
    ~EventLoop() { QThreadPool::globalInstance()->waitForDone(); }
    // Runs the event loop until predicate holds; false after the timeout. Sanitizer runs,
    // several times slower, stretch every timeout by PARLOWEN_TEST_TIMEOUT_SCALE.
    static bool waitFor(const std::function<bool()>& predicate, int timeoutMs = 20000) {
        return QTest::qWaitFor(predicate, timeoutMs * timeoutScale());
    }
    static int timeoutScale() {
        const char* scale = std::getenv("PARLOWEN_TEST_TIMEOUT_SCALE");
        const int n = scale ? std::atoi(scale) : 1;
        return n >= 1 && n <= 100 ? n : 1;
    }

  private:
    int argc_ = 1;
    char name_[5] = "test";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication app_;
};

// Keeps the outcome of an asynchronous operation for the test to wait on.
template <typename T>
struct Awaited {
    std::optional<Outcome<T>> outcome;

    Completion<T> completion() {
        return [this](Outcome<T> o) { outcome.emplace(std::move(o)); };
    }
    bool wait(int timeoutMs = 20000) {
        return EventLoop::waitFor([this] { return outcome.has_value(); }, timeoutMs);
    }
    // A copy of the error when it is an E; none when there is no error or another type.
    template <typename E>
    std::optional<E> errorAs() const {
        if (!outcome || outcome->ok()) return std::nullopt;
        try {
            std::rethrow_exception(outcome->error());
        } catch (const E& e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }
};

class FakeRecorder final : public AudioRecording {
  public:
    bool permission = true;
    std::vector<float> nextRecording;
    int starts = 0;
    int stops = 0;
    bool recording = false;

    bool isRecording() const override { return recording; }
    float audioLevel() const override { return 0.0f; }
    bool hasPermission() const override { return permission; }
    MicrophonePermissionStatus permissionStatus() const override {
        return permission ? MicrophonePermissionStatus::authorized
                          : MicrophonePermissionStatus::denied;
    }
    std::optional<std::string> error() const override { return std::nullopt; }
    void setError(std::optional<std::string>) override {}
    void startRecording() override {
        ++starts;
        recording = true;
    }
    std::vector<float> stopRecording() override {
        ++stops;
        const bool was = std::exchange(recording, false);
        return was ? std::exchange(nextRecording, {}) : std::vector<float>{};
    }
    void checkPermission() override {}
    void requestPermission() override {}
};

class FakeInserter final : public TextInserting {
  public:
    std::vector<std::string> inserted;
    void insert(const std::string& text) override { inserted.push_back(text); }
};

// A history that keeps saved rows in memory, or fails every save.
class FakeHistory final : public HistoryServiceProtocol {
  public:
    std::exception_ptr saveError;
    std::vector<quorvale::core::Transcript> rows;

    const std::vector<quorvale::core::Transcript>& history() const override { return rows; }
    std::int64_t historyCount() const override { return static_cast<std::int64_t>(rows.size()); }
    bool isLoading() const override { return false; }
    void loadHistory(std::int32_t, Completion<void> done) override {
        complete(done, Outcome<void>::success());
    }
    void searchHistory(const std::string&, std::int32_t, Completion<void> done) override {
        complete(done, Outcome<void>::success());
    }
    void deleteTranscript(std::int64_t, Completion<void> done) override {
        complete(done, Outcome<void>::success());
    }
    void clearHistory(Completion<void> done) override { complete(done, Outcome<void>::success()); }
    void saveTranscript(const std::string& text, std::optional<std::string> modelName,
                        Completion<quorvale::core::Transcript> done) override {
        auto error = saveError;
        quorvale::core::Transcript row;
        row.id = static_cast<std::int64_t>(rows.size()) + 1;
        row.text = text;
        row.model_name = std::move(modelName);
        if (!error) rows.insert(rows.begin(), row);
        // Like the real service: the outcome arrives later, on the event loop.
        platform::ui::MainQueue::async([done, error, row] {
            complete(done, error ? Outcome<quorvale::core::Transcript>::failure(error)
                                 : Outcome<quorvale::core::Transcript>::success(row));
        });
    }
};

// An engine whose transcription gives a fixed text or error, later on the event loop.
template <typename Base = TranscriptionEngine>
class ScriptedEngineT : public Base {
  public:
    explicit ScriptedEngineT(TranscriptionEngineKind kind, std::string name = "scripted")
        : kind_(kind), name_(std::move(name)) {}

    bool loaded = true;
    std::string result = "hello";
    std::exception_ptr transcribeError;
    std::vector<std::size_t> transcribedSizes;

    TranscriptionEngineKind kind() const override { return kind_; }
    bool isModelLoaded() const override { return loaded; }
    std::optional<std::string> modelName() const override {
        return loaded ? std::optional(name_) : std::nullopt;
    }
    void loadModel(const std::string&, Completion<void> done) override {
        loaded = true;
        complete(done, Outcome<void>::success());
    }
    void unloadModel() override { loaded = false; }
    void transcribe(std::vector<float> samples, Completion<std::string> done) override {
        transcribedSizes.push_back(samples.size());
        auto outcome = transcribeError ? Outcome<std::string>::failure(transcribeError)
                                       : Outcome<std::string>::success(result);
        platform::ui::MainQueue::async([done, outcome] { complete(done, outcome); });
    }

  private:
    TranscriptionEngineKind kind_;
    std::string name_;
};
using ScriptedEngine = ScriptedEngineT<>;

// The Parakeet engine's control surface; loads complete when the test says so.
class FakeParakeetEngine final : public ScriptedEngineT<ParakeetEngineControl> {
  public:
    FakeParakeetEngine() : ScriptedEngineT(TranscriptionEngineKind::parakeet) { loaded = false; }

    std::vector<std::string> loadRequests;
    int unloads = 0;
    std::exception_ptr loadError;
    std::deque<Completion<void>> pendingLoads;
    bool downloaded = true;

    bool isModelDownloaded(const std::string&) const override { return downloaded; }
    void loadModel(const std::string& version, Completion<void> done) override {
        loadRequests.push_back(version);
        pendingLoads.push_back(std::move(done));
    }
    void unloadModel() override {
        ++unloads;
        loaded = false;
    }
    // Ends the oldest load: with loadError when set, else loaded.
    void finishLoad() {
        auto done = std::move(pendingLoads.front());
        pendingLoads.pop_front();
        if (loadError) {
            complete(done, Outcome<void>::failure(loadError));
        } else {
            loaded = true;
            complete(done, Outcome<void>::success());
        }
    }
};

// A models folder holding tiny Whisper models under catalogue names, each with the encoder
// folder the downloader looks for.
inline std::filesystem::path addTinyCatalogueModel(const std::filesystem::path& modelsDir,
                                                   const std::string& fileName,
                                                   const std::string& word = " hello") {
    parlowen::testsupport::TinyWhisperOptions options;
    options.output = parlowen::testsupport::ModelOutput::Word;
    options.word = word;
    return parlowen::testsupport::makeTinyWhisperModel(modelsDir, options, fileName);
}

// A second of a quiet tone: enough for a tiny model to read its word.
inline std::vector<float> toneSamples(std::size_t count = 16000, float amplitude = 0.3f) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] =
            amplitude * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    return out;
}

}  // namespace parlowen::testing

namespace parlowen::testing {

// Holds core work of a service until the test runs it, in order, on the test's thread.
class ManualExecutor {
  public:
    std::function<void(std::function<void()>)> executor() {
        return [this](std::function<void()> work) { pending_.push_back(std::move(work)); };
    }
    std::size_t pending() const { return pending_.size(); }
    // Runs everything queued so far and whatever that work queues.
    void runAll() {
        while (!pending_.empty()) {
            auto work = std::move(pending_.front());
            pending_.pop_front();
            work();
        }
    }

  private:
    std::deque<std::function<void()>> pending_;
};

}  // namespace parlowen::testing
