#pragma once
// What the dictation pipeline sees of the recorder.
#include <optional>
#include <string>
#include <vector>

#include "MicrophonePermissionStatus.hpp"

namespace parlowen {

class AudioRecording {
  public:
    virtual ~AudioRecording() = default;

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
};

}  // namespace parlowen
