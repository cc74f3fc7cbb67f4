#pragma once
// Test doubles: a capture engine fed by the test, and a settable microphone authorisation.
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/CaptureEngine.hpp"
#include "audio/MicrophoneAuthorization.hpp"

namespace platform::audio {

class FakeCaptureEngine;

// What the fake "hardware" looks like; shared by every engine its factory makes.
struct FakeAudioHardware : std::enable_shared_from_this<FakeAudioHardware> {
    AudioFormat format{48000.0, 2};
    bool tapThrows = false;                 // installTap raises AudioException
    std::optional<std::string> startError;  // start raises AudioEngineError with this text
    // A running engine feeds its tap by itself from its own thread (silence-free buffers of
    // bufferSize frames), like a real device; stop waits for that thread.
    bool selfDriven = false;
    std::vector<FakeCaptureEngine*> engines;  // live engines, oldest first

    CaptureEngineFactory factory();
    // The newest live engine, or null.
    FakeCaptureEngine* current() const { return engines.empty() ? nullptr : engines.back(); }
};

class FakeCaptureEngine final : public CaptureEngine {
  public:
    explicit FakeCaptureEngine(std::shared_ptr<FakeAudioHardware> hardware);
    ~FakeCaptureEngine() override;

    AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferSize, AudioFormat format, TapBlock block) override;
    void removeTap() override;
    void prepare() override {}
    void start() override;
    void stop() override;
    bool isRunning() const override;
    void setConfigurationChangeHandler(std::function<void()> handler) override;

    // Delivers interleaved frames as one tap buffer, as the audio thread would, if a tap is
    // installed and the engine runs (a real engine stops calling once stopped).
    void deliverInterleaved(const std::vector<float>& interleaved, std::uint32_t channels);
    // Delivers to the tap even when stopped: a late buffer racing with stop.
    void deliverLate(const std::vector<float>& interleaved, std::uint32_t channels);
    void fireConfigurationChange();

    bool hasTap() const;
    std::uint32_t tapBufferSize() const { return bufferSize_; }

  private:
    void deliver(const std::vector<float>& interleaved, std::uint32_t channels);

    std::shared_ptr<FakeAudioHardware> hardware_;
    mutable std::mutex mutex_;
    // Held while the tap runs: stop and removeTap wait for a running callback, as a real
    // stream does.
    std::mutex callbackMutex_;
    TapBlock tap_;
    std::uint32_t bufferSize_ = 0;
    bool running_ = false;
    std::function<void()> handler_;
    std::thread pump_;
};

class FakeMicrophoneAuthorization final : public MicrophoneAuthorization {
  public:
    AuthorizationStatus current = AuthorizationStatus::authorized;
    bool grantOnRequest = true;
    int requests = 0;

    AuthorizationStatus status() override { return current; }
    void requestAccess(std::function<void(bool granted)> completion) override {
        ++requests;
        current = grantOnRequest ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
        completion(grantOnRequest);
    }
};

}  // namespace platform::audio
