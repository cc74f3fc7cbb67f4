#pragma once
// What the dictation pipeline and the view model see of the recorder. The change signals are
// emitted on the GUI thread.
#include <QObject>

#include <optional>
#include <string>
#include <vector>

#include "dictation/MicrophonePermissionStatus.hpp"

namespace parlowen {

class AudioRecording : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)
    Q_PROPERTY(bool hasPermission READ hasPermission NOTIFY hasPermissionChanged)

  public:
    explicit AudioRecording(QObject* parent = nullptr) : QObject(parent) {}
    ~AudioRecording() override = default;

    virtual bool isRecording() const = 0;
    virtual float audioLevel() const = 0;
    virtual bool hasPermission() const = 0;
    virtual MicrophonePermissionStatus permissionStatus() const = 0;
    virtual std::optional<std::string> error() const = 0;
    virtual void setError(std::optional<std::string> error) = 0;

    virtual void startRecording() = 0;
    // The recording as 16 kHz mono float samples; empty when nothing was recorded.
    virtual std::vector<float> stopRecording() = 0;
    virtual void checkPermission() = 0;
    virtual void requestPermission() = 0;

  signals:
    void isRecordingChanged(bool isRecording);
    void audioLevelChanged(float level);
    void hasPermissionChanged(bool hasPermission);
    void permissionStatusChanged(parlowen::MicrophonePermissionStatus status);
    void errorChanged();
};

}  // namespace parlowen
