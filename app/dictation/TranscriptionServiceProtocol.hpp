#pragma once
// The dictation pipeline as the view model sees it. GUI thread only.
#include <QObject>

#include <string>

#include "threads/Outcome.hpp"

namespace parlowen {

class TranscriptionServiceProtocol : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isTranscribing READ isTranscribing NOTIFY isTranscribingChanged)

  public:
    explicit TranscriptionServiceProtocol(QObject* parent = nullptr) : QObject(parent) {}
    ~TranscriptionServiceProtocol() override = default;

    virtual bool isTranscribing() const = 0;
    // Throws TranscriptionError when the active engine has no model or the microphone may
    // not be used.
    virtual void startRecording() = 0;
    // Ends the dictation; `done` receives the typed text or a TranscriptionError.
    virtual void stopAndTranscribe(Completion<std::string> done) = 0;

  signals:
    void isTranscribingChanged(bool isTranscribing);
};

}  // namespace parlowen
