#pragma once
// The dictation pipeline behind push-to-talk: records, hands the samples to the active engine,
// types the text into the focused field and saves it to the history.
#include <QObject>

#include <functional>
#include <memory>

#include "dictation/TranscriptionServiceProtocol.hpp"
#include "logging/LogSink.hpp"

namespace parlowen {

class AudioRecording;
class HistoryServiceProtocol;
class ModelServiceProtocol;
class TextInserting;
class TranscriptionEngine;

class TranscriptionService : public TranscriptionServiceProtocol {
    Q_OBJECT

  public:
    // Asked anew at every operation, so an engine switch applies to the next recording.
    using ActiveEngineProvider = std::function<std::shared_ptr<TranscriptionEngine>()>;

    TranscriptionService(std::shared_ptr<AudioRecording> audioRecorder,
                         ActiveEngineProvider activeEngineProvider,
                         std::shared_ptr<TextInserting> textInserter,
                         std::shared_ptr<HistoryServiceProtocol> historyService,
                         std::shared_ptr<ModelServiceProtocol> modelService,
                         LogSink log = debugLogSink(), QObject* parent = nullptr);

    bool isTranscribing() const override { return isTranscribing_; }
    void startRecording() override;
    void stopAndTranscribe(Completion<std::string> done) override;

    // The user has quit: a transcription from now on is saved to the history but not typed.
    // The field that has the focus once Parlowen's window is gone is not one the user chose.
    void stopTyping() { typing_ = false; }

  private:
    void insertAndSave(const std::shared_ptr<TranscriptionEngine>& engine, std::string text,
                       Completion<std::string> done);
    void fail(const Completion<std::string>& done, std::exception_ptr error);
    void setTranscribing(bool value);
    void log(LogSinkLevel level, const std::string& message) const;

    bool isTranscribing_ = false;
    bool typing_ = true;
    std::shared_ptr<AudioRecording> audioRecorder_;
    ActiveEngineProvider activeEngineProvider_;
    std::shared_ptr<TextInserting> textInserter_;
    std::shared_ptr<HistoryServiceProtocol> historyService_;
    std::shared_ptr<ModelServiceProtocol> modelService_;
    LogSink log_;
};

}  // namespace parlowen
