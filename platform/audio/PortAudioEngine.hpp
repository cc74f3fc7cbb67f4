#pragma once
// The capture engine and microphone authorisation over PortAudio (ALSA, and PulseAudio or
// PipeWire through ALSA's plugins).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/AudioSystem.hpp"
#include "audio/CaptureEngine.hpp"
#include "audio/MicrophoneAuthorization.hpp"

namespace platform::audio {

class PortAudioEngine final : public CaptureEngine {
  public:
    struct Options {
        // PortAudio sends no notice when a device goes away: a running stream that stops by
        // itself, reports an error, or delivers nothing for this long counts as a lost device.
        std::chrono::milliseconds stallTimeout{2000};
        std::chrono::milliseconds pollInterval{100};
        // Devices behind ALSA's plugins may claim dozens of channels; two carry a microphone.
        std::uint32_t maxChannels = 2;
    };

    PortAudioEngine();
    explicit PortAudioEngine(Options options);
    ~PortAudioEngine() override;

    AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferSize, AudioFormat format, TapBlock block) override;
    void removeTap() override;
    void prepare() override;
    void start() override;
    void stop() override;
    bool isRunning() const override;
    void setConfigurationChangeHandler(std::function<void()> handler) override;

  private:
    friend struct StreamCallbackAccess;
    void onInput(const void* input, unsigned long frames);
    void openStream();
    void closeStream();
    void startWatchdog();
    void stopWatchdog();
    void watch(std::stop_token token);
    void notifyConfigurationChange();

    Options options_;
    AudioSystemUse system_;
    void* stream_ = nullptr;
    int deviceIndex_ = -1;
    std::uint32_t bufferSize_ = 0;
    AudioFormat tapFormat_{};
    TapBlock tap_;
    std::atomic<bool> running_{false};
    std::atomic<std::int64_t> lastCallbackNs_{0};
    std::vector<const float*> channelPointers_;

    std::mutex handlerMutex_;
    std::function<void()> handler_;

    std::mutex watchMutex_;
    std::condition_variable_any watchCv_;
    std::jthread watchdog_;
};

// Authorised when the default capture device can be opened; not determined while there is no
// capture device at all (so asking again after plugging one in can succeed); denied otherwise.
class PortAudioAuthorization final : public MicrophoneAuthorization {
  public:
    AuthorizationStatus status() override;
    void requestAccess(std::function<void(bool granted)> completion) override;
};

}  // namespace platform::audio
