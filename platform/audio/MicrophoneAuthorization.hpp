#pragma once
// Whether the application may use the microphone.
#include <functional>
#include <memory>

namespace platform::audio {

enum class AuthorizationStatus { notDetermined, restricted, denied, authorized };

class MicrophoneAuthorization {
  public:
    virtual ~MicrophoneAuthorization() = default;
    virtual AuthorizationStatus status() = 0;
    // Asks for access; completion runs on any thread with the answer.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

}  // namespace platform::audio
