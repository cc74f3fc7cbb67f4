#pragma once
// Records the default microphone while push-to-talk is held and hands the recording over as
// 16 kHz mono float samples.
#include <QObject>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/CaptureEngine.hpp"
#include "audio/MicrophoneAuthorization.hpp"
#include "audio/SampleRateConverter.hpp"
#include "dictation/AudioRecording.hpp"
#include "logging/DebugLogLevel.hpp"

namespace parlowen {

class DebugLogger;

class AudioRecorder : public AudioRecording {
    Q_OBJECT

  public:
    static constexpr double targetSampleRate = 16000.0;
    static constexpr std::uint32_t audioBufferSize = 1024;
    static constexpr std::size_t reservedSamples = 4'800'000;  // 300 s at 16 kHz
    static constexpr std::chrono::milliseconds levelInterval{100};

    // The default microphone through PortAudio and the shared log.
    explicit AudioRecorder(QObject* parent = nullptr);
    AudioRecorder(platform::audio::CaptureEngineFactory engineFactory,
                  std::shared_ptr<platform::audio::MicrophoneAuthorization> authorization,
                  DebugLogger& logger, QObject* parent = nullptr);
    ~AudioRecorder() override;

    bool isRecording() const override { return isRecording_.load(); }
    float audioLevel() const override { return audioLevel_; }
    bool hasPermission() const override { return hasPermission_; }
    MicrophonePermissionStatus permissionStatus() const override { return permissionStatus_; }
    std::optional<std::string> error() const override { return error_; }
    void setError(std::optional<std::string> error) override;

    void startRecording() override;
    std::vector<float> stopRecording() override;
    void checkPermission() override;
    void requestPermission() override;
    // Applies the answer of a permission request on the GUI thread; callable from any thread.
    void applyPermissionResult(bool granted);

    // Opens the desktop's sound settings, where the input device is chosen and unmuted.
    // Returns false when no settings tool could be started.
    static bool openSystemSettings();

    // Called on any thread when the capture device is lost or changed.
    void handleConfigurationChange();

  private:
    void replaceEngine();
    bool configureInputTap();
    // Prepares and starts the engine; on failure removes the tap, stops it and returns why.
    std::optional<platform::audio::AudioEngineError> startEngine();
    void processAudioBuffer(const platform::audio::PcmBuffer& buffer);
    std::vector<float> convertSamples(const std::vector<float>& samples,
                                      platform::audio::SampleRateConverter& converter);
    void publishLevel(float peak);
    void deliverLevel();
    void reconfigureAfterChange();
    void setIsRecording(bool value);
    void setAudioLevel(float value);
    void setPermission(bool has, MicrophonePermissionStatus status);
    void log(DebugLogLevel level, const std::string& message);

    platform::audio::CaptureEngineFactory engineFactory_;
    std::shared_ptr<platform::audio::MicrophoneAuthorization> authorization_;
    DebugLogger& logger_;

    // Published state (GUI thread; isRecording is also read on the audio thread).
    std::atomic<bool> isRecording_{false};
    float audioLevel_ = 0.0f;
    bool hasPermission_ = false;
    MicrophonePermissionStatus permissionStatus_ = MicrophonePermissionStatus::notDetermined;
    std::optional<std::string> error_;

    std::unique_ptr<platform::audio::CaptureEngine> audioEngine_;
    // Read by the audio thread; replaced only while no engine is running.
    std::unique_ptr<platform::audio::SampleRateConverter> audioConverter_;
    std::optional<platform::audio::AudioFormat> currentInputFormat_;

    std::mutex samplesLock_;
    std::vector<float> recordedSamples_;
    // A recording cut short by a lost device: its samples wait for the next stop.
    bool interruptedSamplesPending_ = false;
    std::mutex engineLock_;

    // Audio-thread scratch for the mix-down.
    std::vector<float> mono_;

    // Level throttle: the audio thread leaves the latest peak; the GUI thread picks it up at
    // most once per interval.
    std::atomic<float> latestLevel_{0.0f};
    std::atomic<bool> levelScheduled_{false};
    std::chrono::steady_clock::time_point lastLevelDelivery_{};

    // Lets tasks queued for the GUI thread see that the recorder is gone.
    std::shared_ptr<AudioRecorder*> alive_;
};

}  // namespace parlowen
