/*
 * Records the microphone through a replaceable capture engine and returns each take as mono
 * samples at targetSampleRate. Every start builds a fresh engine and installs a tap at the
 * hardware format, plus a converter when the rate differs. The tap mixes each buffer to mono,
 * publishes a throttled peak level and appends the converted samples under samplesLock_.
 * Permission answers, level deliveries and device changes are posted to the main queue through a
 * weak pointer to alive_, so they are dropped once the recorder is destroyed. A device change
 * during a take restarts the engine; if that fails, the take ends and its samples are kept for the
 * next stopRecording.
 */
#include "dictation/AudioRecorder.hpp"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <cmath>

#include <fmt/format.h>

#include "audio/Mixdown.hpp"
#include "audio/PortAudioEngine.hpp"
#include "dictation/AudioRecorderError.hpp"
#include "logging/DebugLogger.hpp"
#include "ui/MainQueue.hpp"

namespace parlowen {

using platform::audio::AudioEngineError;
using platform::audio::AudioException;
using platform::audio::AudioFormat;
using platform::audio::AuthorizationStatus;
using platform::audio::PcmBuffer;
using platform::audio::SampleRateConverter;

namespace {

constexpr const char* kCategory = "Audio";

// Sample rates in log lines always show a fractional digit: 48000.0, 44100.5.
std::string rateText(double rate) {
    // fmt prints the shortest round-trip form. 48000 becomes "48000" and gets ".0", while
    // "44100.5", exponent forms, "inf" and "nan" already contain a searched character.
    std::string text = fmt::format("{}", rate);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// Runs the block and turns the platform's tap exception into false plus a message; any
// other exception passes through.
bool performCatchingException(const std::function<void()>& block, std::string* message) {
    try {
        block();
        return true;
    } catch (const AudioException& e) {
        if (message != nullptr) *message = e.what();
        return false;
    }
}

}  // namespace

// Default wiring: a new PortAudio engine per start, PortAudio authorization and the shared debug
// log.
AudioRecorder::AudioRecorder(QObject* parent)
    : AudioRecorder([] { return std::make_unique<platform::audio::PortAudioEngine>(); },
                    std::make_shared<platform::audio::PortAudioAuthorization>(),
                    DebugLogger::shared(), parent) {}

AudioRecorder::AudioRecorder(
    platform::audio::CaptureEngineFactory engineFactory,
    std::shared_ptr<platform::audio::MicrophoneAuthorization> authorization, DebugLogger& logger,
    QObject* parent)
    : AudioRecording(parent),
      engineFactory_(std::move(engineFactory)),
      authorization_(std::move(authorization)),
      logger_(logger),
      alive_(std::make_shared<AudioRecorder*>(this)) {
    audioEngine_ = engineFactory_();
    audioEngine_->setConfigurationChangeHandler([this] { handleConfigurationChange(); });
    // Sets the permission state at once, so startRecording can check hasPermission_ from the
    // start.
    checkPermission();
}

AudioRecorder::~AudioRecorder() {
    // Reset first, so closures still waiting on the main queue find the pointer expired and skip
    // this object.
    alive_.reset();
    if (audioEngine_ && audioEngine_->isRunning()) {
        audioEngine_->removeTap();
        audioEngine_->stop();
        log(DebugLogLevel::debug, "Cleaned up running engine in deinit");
    }
    // The engine goes first: once it is gone no callback can reach this object.
    audioEngine_.reset();
}

void AudioRecorder::log(DebugLogLevel level, const std::string& message) {
    logger_.log(level, kCategory, message);
}

void AudioRecorder::setError(std::optional<std::string> error) {
    if (error_ == error) return;
    error_ = std::move(error);
    emit errorChanged();
}

void AudioRecorder::setIsRecording(bool value) {
    // isRecording_ is atomic because the tap callback also reads it. exchange returns the old
    // value, so the signal fires only on an actual change.
    if (isRecording_.exchange(value) != value) emit isRecordingChanged(value);
}

void AudioRecorder::setAudioLevel(float value) {
    if (audioLevel_ == value) return;
    audioLevel_ = value;
    emit audioLevelChanged(value);
}

void AudioRecorder::setPermission(bool has, MicrophonePermissionStatus status) {
    if (hasPermission_ != has) {
        hasPermission_ = has;
        emit hasPermissionChanged(has);
    }
    if (permissionStatus_ != status) {
        permissionStatus_ = status;
        emit permissionStatusChanged(status);
    }
}

void AudioRecorder::checkPermission() {
    // Every status other than authorized or notDetermined counts as denied.
    switch (authorization_->status()) {
        case AuthorizationStatus::authorized:
            setPermission(true, MicrophonePermissionStatus::authorized);
            break;
        case AuthorizationStatus::notDetermined:
            setPermission(false, MicrophonePermissionStatus::notDetermined);
            break;
        default:
            setPermission(false, MicrophonePermissionStatus::denied);
            break;
    }
}

void AudioRecorder::requestPermission() {
    std::weak_ptr<AudioRecorder*> weak = alive_;
    // The platform's answer is moved to the main queue and dropped if the recorder is gone by
    // then.
    authorization_->requestAccess([weak](bool granted) {
        platform::ui::MainQueue::async([weak, granted] {
            if (auto self = weak.lock()) (*self)->applyPermissionResult(granted);
        });
    });
}

void AudioRecorder::applyPermissionResult(bool granted) {
    std::weak_ptr<AudioRecorder*> weak = alive_;
    // Queues again, so the permission state changes on the main queue even when this method is
    // called directly.
    platform::ui::MainQueue::async([weak, granted] {
        auto self = weak.lock();
        if (!self) return;
        AudioRecorder* recorder = *self;
        // A refusal sets denied; the status never goes back to notDetermined here.
        recorder->setPermission(granted, granted ? MicrophonePermissionStatus::authorized
                                                 : MicrophonePermissionStatus::denied);
        if (!granted) {
            // Access here means that the input device opens: the sound settings are where
            // it is chosen and unmuted.
            recorder->setError(
                "Microphone access denied. Please check the input device in the sound settings.");
        }
    });
}

bool AudioRecorder::openSystemSettings() {
    // Linux has no per-application microphone switch; the sound settings choose and unmute the
    // input. Use whichever settings tool the desktop has.
    for (const auto& [program, args] :
         {std::pair{QStringLiteral("gnome-control-center"), QStringList{QStringLiteral("sound")}},
          std::pair{QStringLiteral("pavucontrol"), QStringList{QStringLiteral("--tab=4")}}}) {
        const QString path = QStandardPaths::findExecutable(program);
        if (!path.isEmpty()) return QProcess::startDetached(path, args);
    }
    return false;
}

void AudioRecorder::replaceEngine() {
    // Stop first: the old engine's callbacks must be over before anything they read changes.
    if (audioEngine_) {
        audioEngine_->removeTap();
        audioEngine_->stop();
        audioEngine_.reset();
    }
    audioEngine_ = engineFactory_();
    // The new engine needs its own handler, since each handler is set on one engine.
    audioEngine_->setConfigurationChangeHandler([this] { handleConfigurationChange(); });
}

void AudioRecorder::startRecording() {
    if (!hasPermission_) {
        setError("Microphone permission not granted");
        log(DebugLogLevel::warning, "startRecording: no mic permission");
        return;
    }
    if (isRecording_) {
        log(DebugLogLevel::debug, "Already recording, ignoring duplicate call");
        return;
    }
    {
        // Any samples kept from an interrupted take are discarded here, before the new take
        // starts.
        std::lock_guard lock(samplesLock_);
        recordedSamples_ = {};
        recordedSamples_.reserve(reservedSamples);
        interruptedSamplesPending_ = false;
    }
    setError(std::nullopt);
    replaceEngine();
    // configureInputTap sets its own error, so a failure here only needs to return.
    if (!configureInputTap()) return;
    if (auto failure = startEngine()) {
        setError("Failed to start audio engine: " + failure->localizedDescription());
        log(DebugLogLevel::error, "Failed to start engine: " + failure->description());
        return;
    }
    // The flag is set only after the engine runs. Until then, the tap callback drops every buffer.
    setIsRecording(true);
    log(DebugLogLevel::info,
        "Recording started (hardware: " +
            rateText(currentInputFormat_ ? currentInputFormat_->sampleRate : 0.0) +
            "Hz → target: 16kHz)");
}

// Returns the engine error instead of throwing. On failure the tap is removed and the engine
// stopped, so nothing is left half-started.
std::optional<AudioEngineError> AudioRecorder::startEngine() {
    try {
        audioEngine_->prepare();
        audioEngine_->start();
        return std::nullopt;
    } catch (const AudioEngineError& e) {
        audioEngine_->removeTap();
        audioEngine_->stop();
        return e;
    }
}

bool AudioRecorder::configureInputTap() {
    const AudioFormat hardware = audioEngine_->inputFormat();
    log(DebugLogLevel::info, fmt::format("Hardware format — channels: {}, sampleRate: {}Hz",
                                         hardware.channelCount, rateText(hardware.sampleRate)));
    // Written negated so that a NaN rate is rejected along with zero and negative rates.
    if (hardware.channelCount == 0 || !(hardware.sampleRate > 0)) {
        setError("No microphone detected. Please connect an audio input device.");
        log(DebugLogLevel::error, "Invalid input format, cannot record");
        return false;
    }
    currentInputFormat_ = hardware;
    if (hardware.sampleRate != targetSampleRate) {
        // Infinity passes the check above, so it is rejected here before a converter is built from
        // it.
        if (!std::isfinite(hardware.sampleRate)) {
            setError("Failed to create mono input format");
            log(DebugLogLevel::error, "Failed to create mono input format");
            return false;
        }
        auto converter = SampleRateConverter::create(hardware.sampleRate, targetSampleRate);
        if (!converter) {
            setError("Failed to create audio converter");
            log(DebugLogLevel::error, "Failed to create converter from " +
                                          rateText(hardware.sampleRate) + "Hz to " +
                                          rateText(targetSampleRate) + "Hz");
            return false;
        }
        audioConverter_ = std::move(converter);
        log(DebugLogLevel::info, "Created converter " + rateText(hardware.sampleRate) + "Hz → " +
                                     rateText(targetSampleRate) + "Hz");
    } else {
        // With no converter, processAudioBuffer stores the mono samples unchanged.
        audioConverter_.reset();
        log(DebugLogLevel::info, "No conversion needed, hardware already at target rate");
    }
    // Any earlier tap is removed first, so the new callback is the only one installed.
    audioEngine_->removeTap();
    std::string message;
    const bool installed = performCatchingException(
        [&] {
            audioEngine_->installTap(audioBufferSize, hardware, [this](const PcmBuffer& buffer) {
                // Buffers that arrive before the start completes or after a stop are ignored.
                if (isRecording_.load()) processAudioBuffer(buffer);
            });
        },
        &message);
    if (!installed) {
        // An exception with empty text still gives a readable message.
        if (message.empty()) message = "Unknown error";
        setError("Failed to install audio tap: " + message);
        log(DebugLogLevel::error, "installTap failed: " + message);
        return false;
    }
    return true;
}

void AudioRecorder::processAudioBuffer(const PcmBuffer& buffer) {
    // Checked again because the flag can change between the callback's check and this call. A
    // buffer with no channels has nothing to mix.
    if (!isRecording_.load() || buffer.channels.empty()) return;
    platform::audio::mixToMono(buffer, mono_);
    // The level is the peak of the mono mix, taken before rate conversion.
    publishLevel(platform::audio::peakLevel(mono_));
    std::vector<float> converted;
    const std::vector<float>* result = &mono_;
    // A conversion error loses only this buffer: it is logged and the take goes on.
    if (audioConverter_) {
        try {
            converted = convertSamples(mono_, *audioConverter_);
        } catch (const AudioRecorderError& e) {
            log(DebugLogLevel::error, "Conversion error: " + e.description());
            return;
        } catch (const platform::audio::ConversionError& e) {
            log(DebugLogLevel::error, std::string("Conversion error: ") + e.what());
            return;
        }
        result = &converted;
    }
    // Only the append holds the lock. startRecording and stopRecording replace the vector under
    // the same lock.
    std::lock_guard lock(samplesLock_);
    recordedSamples_.insert(recordedSamples_.end(), result->begin(), result->end());
}

std::vector<float> AudioRecorder::convertSamples(const std::vector<float>& samples,
                                                 SampleRateConverter& converter) {
    if (samples.empty()) throw AudioRecorderError(AudioRecorderError::Kind::bufferCreationFailed);
    std::vector<float> output;
    // Reserves ceil(n × out / in) + 1; for example, 480 samples from 48000 Hz to 16000 Hz reserve
    // 161.
    output.reserve(static_cast<size_t>(
                       std::ceil(samples.size() * converter.outputRate() / converter.inputRate())) +
                   1);
    converter.process(samples, output);
    // Zero output frames are thrown as a conversion failure, which processAudioBuffer catches, so
    // this buffer is dropped.
    if (output.empty()) {
        log(DebugLogLevel::warning, "Converter produced zero frames");
        throw AudioRecorderError(AudioRecorderError::Kind::conversionFailed);
    }
    return output;
}

// Every buffer stores its peak, but only one delivery is queued until deliverLevel clears
// levelScheduled_. That delivery then reads the newest peak.
void AudioRecorder::publishLevel(float peak) {
    latestLevel_.store(peak);
    if (levelScheduled_.exchange(true)) return;
    std::weak_ptr<AudioRecorder*> weak = alive_;
    platform::ui::MainQueue::async([weak] {
        if (auto self = weak.lock()) (*self)->deliverLevel();
    });
}

void AudioRecorder::deliverLevel() {
    if (!isRecording_.load()) {
        // Stopped meanwhile: the level stays at the 0 the stop left.
        levelScheduled_ = false;
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto since = now - lastLevelDelivery_;
    // Without an event loop there is nothing to wait on: deliver at once.
    if (QCoreApplication::instance() != nullptr &&
        lastLevelDelivery_ != std::chrono::steady_clock::time_point{} && since < levelInterval) {
        // If the last delivery was too recent, a timer retries after the remainder, rounded up to
        // whole milliseconds (12.3 ms left waits 13 ms). levelScheduled_ stays set meanwhile, so
        // no second delivery is queued.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(levelInterval - since);
        std::weak_ptr<AudioRecorder*> weak = alive_;
        QTimer::singleShot(wait, this, [weak] {
            if (auto self = weak.lock()) (*self)->deliverLevel();
        });
        return;
    }
    lastLevelDelivery_ = now;
    levelScheduled_ = false;
    setAudioLevel(latestLevel_.load());
}

std::vector<float> AudioRecorder::stopRecording() {
    // engineLock_ keeps a stop from interleaving with reconfigureAfterChange, which also stops and
    // rebuilds the engine.
    std::lock_guard engineLock(engineLock_);
    const bool wasRecording = isRecording_.load();
    bool pending = false;
    {
        std::lock_guard lock(samplesLock_);
        pending = interruptedSamplesPending_;
    }
    // Not recording and no kept samples: a second stop returns empty.
    if (!wasRecording && !pending) return {};
    // After an interrupted take the engine is already stopped, so only the samples are collected.
    if (wasRecording && audioEngine_) {
        audioEngine_->removeTap();
        audioEngine_->stop();
    }
    setIsRecording(false);
    setAudioLevel(0.0f);
    std::vector<float> samples;
    {
        std::lock_guard lock(samplesLock_);
        samples = std::move(recordedSamples_);
        // Reset explicitly because a moved-from vector is only valid, not guaranteed empty.
        recordedSamples_ = {};
        interruptedSamplesPending_ = false;
    }
    log(DebugLogLevel::info, fmt::format("Recording stopped: {} samples ({:.1f}s)", samples.size(),
                                         static_cast<double>(samples.size()) / targetSampleRate));
    return samples;
}

void AudioRecorder::handleConfigurationChange() {
    log(DebugLogLevel::warning, "Configuration change detected");
    // The rebuild runs on the main queue and is skipped if the recorder is gone.
    std::weak_ptr<AudioRecorder*> weak = alive_;
    platform::ui::MainQueue::async([weak] {
        if (auto self = weak.lock()) (*self)->reconfigureAfterChange();
    });
}

void AudioRecorder::reconfigureAfterChange() {
    std::lock_guard engineLock(engineLock_);
    // The stream is stopped before its converter goes: a callback still running would
    // otherwise read a freed converter.
    if (audioEngine_) {
        audioEngine_->removeTap();
        audioEngine_->stop();
    }
    // Cleared even when idle, so a stale converter cannot outlive the stopped stream.
    audioConverter_.reset();
    currentInputFormat_.reset();
    if (!isRecording_.load()) {
        log(DebugLogLevel::info, "Not recording, will pick up new device on next recording");
        return;
    }
    log(DebugLogLevel::info, "Reconfiguring during active recording — recreating engine");
    // The samples collected so far stay in recordedSamples_, and the take continues on the new
    // engine.
    replaceEngine();
    // Marks the take as stopped but keeps its samples. interruptedSamplesPending_ lets the next
    // stopRecording return them even though isRecording_ is false.
    const auto endRecording = [this] {
        // Keep what was recorded: the next stop hands it over.
        {
            std::lock_guard lock(samplesLock_);
            interruptedSamplesPending_ = true;
        }
        setIsRecording(false);
        setAudioLevel(0.0f);
    };
    if (!configureInputTap()) {
        setError("Failed to reconfigure audio after hardware change");
        log(DebugLogLevel::error, "Failed to reconfigure audio after hardware change");
        endRecording();
        return;
    }
    if (auto failure = startEngine()) {
        setError("Failed to restart after configuration change: " +
                 failure->localizedDescription());
        log(DebugLogLevel::error,
            "Failed to restart after config change: " + failure->description());
        endRecording();
        return;
    }
    log(DebugLogLevel::info, "Successfully reconfigured after hardware change");
}

}  // namespace parlowen
