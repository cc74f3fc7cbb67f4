/*
 * Runs one dictation on the GUI thread. startRecording checks the active engine and the microphone
 * permission, then starts the recorder. stopAndTranscribe takes the samples and hands them to the
 * engine active at that moment; on success, insertAndSave types the text (unless stopTyping was
 * called) and saves it to the history before completing `done`. isTranscribing is true from the
 * time non-empty samples arrive until `done` is completed, either through fail() or through the
 * history callback.
 */
#include "dictation/TranscriptionService.hpp"

#include <QPointer>

#include "common/ErrorDescription.hpp"
#include "common/UserCharacters.hpp"
#include "dictation/AudioRecording.hpp"
#include "dictation/HistoryServiceProtocol.hpp"
#include "dictation/TextInserting.hpp"
#include "dictation/TranscriptionEngine.hpp"
#include "dictation/TranscriptionError.hpp"
#include "models/ModelServiceProtocol.hpp"

namespace parlowen {

namespace {

constexpr const char* kCategory = "Transcription";
constexpr std::size_t kPreviewCharacters = 80;

}  // namespace

TranscriptionService::TranscriptionService(std::shared_ptr<AudioRecording> audioRecorder,
                                           ActiveEngineProvider activeEngineProvider,
                                           std::shared_ptr<TextInserting> textInserter,
                                           std::shared_ptr<HistoryServiceProtocol> historyService,
                                           std::shared_ptr<ModelServiceProtocol> modelService,
                                           LogSink log, QObject* parent)
    : TranscriptionServiceProtocol(parent),
      audioRecorder_(std::move(audioRecorder)),
      activeEngineProvider_(std::move(activeEngineProvider)),
      textInserter_(std::move(textInserter)),
      historyService_(std::move(historyService)),
      modelService_(std::move(modelService)),
      log_(std::move(log)) {
    // This registration lets userFacingErrorMessage give TranscriptionError its reasons by case.
    TranscriptionError::registerErrorReasons();
}

void TranscriptionService::startRecording() {
    log(LogSinkLevel::info, "startRecording() called");
    // An empty provider and a provider that returns null are both treated as no model loaded.
    const auto engine = activeEngineProvider_ ? activeEngineProvider_() : nullptr;
    if (!engine || !engine->isModelLoaded()) {
        log(LogSinkLevel::warning, "startRecording failed: active engine has no model loaded");
        // The throw comes before the recorder is touched, so nothing is recording after a refusal.
        throw TranscriptionError::modelNotLoaded();
    }
    if (!audioRecorder_->hasPermission()) {
        log(LogSinkLevel::warning, "startRecording failed: no mic permission");
        throw TranscriptionError::noMicrophonePermission();
    }
    audioRecorder_->startRecording();
    log(LogSinkLevel::info, "Recording started");
}

void TranscriptionService::stopAndTranscribe(Completion<std::string> done) {
    log(LogSinkLevel::info, "stopAndTranscribe() called");
    // Recording stops before any check, so the microphone closes even when no transcription can
    // follow.
    std::vector<float> samples = audioRecorder_->stopRecording();
    log(LogSinkLevel::info, "Stopped recording: " + std::to_string(samples.size()) + " samples");
    if (samples.empty()) {
        log(LogSinkLevel::warning, "No audio samples recorded");
        // This completes directly rather than through fail(), because isTranscribing has not been
        // set yet.
        complete(done, Outcome<std::string>::failure(
                           std::make_exception_ptr(TranscriptionError::noAudioRecorded())));
        return;
    }
    // The flag is set before the engine lookup, so the no-engine failure below clears it again
    // through fail().
    setTranscribing(true);

    const auto engine = activeEngineProvider_ ? activeEngineProvider_() : nullptr;
    // Unlike startRecording, this checks only for a null engine. An engine without a model reports
    // that through its own transcribe failure.
    if (!engine) {
        log(LogSinkLevel::warning, "No active transcription engine available");
        fail(done, std::make_exception_ptr(TranscriptionError::modelNotLoaded()));
        return;
    }
    log(LogSinkLevel::info,
        std::string("Starting transcription via ") +
            (engine->kind() == TranscriptionEngineKind::parakeet ? "Parakeet (NVIDIA)"
                                                                 : "Whisper") +
            "\u2026");

    // The QPointer turns null if the service is destroyed before the engine answers. The result is
    // then dropped and `done` is never called.
    QPointer<TranscriptionService> self(this);
    // The engine is captured as a shared_ptr, so it stays alive until the callback runs, even if
    // the active engine changes meanwhile. Its modelName() is what the history row gets.
    engine->transcribe(std::move(samples), [self, engine, done = std::move(done)](
                                               Outcome<std::string> outcome) mutable {
        if (!self) return;
        if (!outcome.ok()) {
            self->log(LogSinkLevel::error,
                      "Transcription failed: " + errorDescription(outcome.error()));
            // The engine's error is wrapped, so `done` always receives a TranscriptionError.
            self->fail(done, std::make_exception_ptr(
                                 TranscriptionError::transcriptionFailed(outcome.error())));
            return;
        }
        self->insertAndSave(engine, std::move(outcome.value()), std::move(done));
    });
}

void TranscriptionService::insertAndSave(const std::shared_ptr<TranscriptionEngine>& engine,
                                         std::string text, Completion<std::string> done) {
    log(LogSinkLevel::info, "Transcription complete: " + std::to_string(userCharacterCount(text)) +
                                " chars \u2014 \"" + userCharacterPrefix(text, kPreviewCharacters) +
                                "\"");
    // An empty transcript is neither typed nor saved.
    if (text.empty()) {
        log(LogSinkLevel::warning, "No speech detected (empty transcript)");
        fail(done, std::make_exception_ptr(TranscriptionError::noSpeechDetected()));
        return;
    }
    // typing_ turns false once stopTyping() has been called.
    if (typing_) {
        log(LogSinkLevel::info, "Inserting text into focused field...");
        // insert() blocks until the last key event is sent.
        textInserter_->insert(text);
        log(LogSinkLevel::info, "Text insertion complete");
    } else {
        log(LogSinkLevel::info, "Not typing the text: Parlowen is quitting");
    }

    QPointer<TranscriptionService> self(this);
    historyService_->saveTranscript(
        text, engine->modelName(),
        [self, text, done = std::move(done)](Outcome<quorvale::core::Transcript> saved) {
            if (!self) return;
            if (saved.ok()) {
                self->log(LogSinkLevel::info, "Saved to history");
            } else {
                // The text is typed already; a lost history row does not fail the dictation.
                self->log(LogSinkLevel::error,
                          "Failed to save to history: " + errorDescription(saved.error()));
            }
            // The flag clears only once the save has answered, whether it succeeded or failed.
            self->setTranscribing(false);
            complete(done, Outcome<std::string>::success(text));
        });
}

void TranscriptionService::fail(const Completion<std::string>& done, std::exception_ptr error) {
    // Every failure after setTranscribing(true) goes through here, so the flag never stays set.
    setTranscribing(false);
    complete(done, Outcome<std::string>::failure(std::move(error)));
}

void TranscriptionService::setTranscribing(bool value) {
    // The signal fires only on a real change.
    if (value == isTranscribing_) return;
    isTranscribing_ = value;
    emit isTranscribingChanged(value);
}

void TranscriptionService::log(LogSinkLevel level, const std::string& message) const {
    if (log_) log_(level, kCategory, message);
}

}  // namespace parlowen
