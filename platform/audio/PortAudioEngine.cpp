/*
 * Capture engine over a PortAudio callback stream, plus a probe-based microphone authorisation.
 * inputFormat picks the default input device, and installTap checks the format and stores the
 * block. prepare or start then opens the stream. PortAudio's thread calls onInput, which wraps
 * each buffer's channel pointers in a PcmBuffer for the tap. While running, a watchdog thread
 * polls the stream's activity and the time of the last callback. When it finds a lost device it
 * marks the device list stale and calls the change handler once. The system_ member keeps
 * PortAudio initialised, and not rescanned, for the engine's whole life.
 */
#include "audio/PortAudioEngine.hpp"

#include <portaudio.h>

#include <string>

namespace platform::audio {

namespace {

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The text reads "what: PortAudio's text", with the host API's own text added for unanticipated
// host errors. The code is the PaError.
AudioEngineError paError(PaError err, const std::string& what) {
    std::string text = what + ": " + Pa_GetErrorText(err);
    if (err == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info != nullptr && info->errorText != nullptr)
            text += std::string(" (") + info->errorText + ")";
    }
    return AudioEngineError(err, text);
}

}  // namespace

// A friend trampoline: the C callback reaches the private onInput through the user pointer.
struct StreamCallbackAccess {
    static int callback(const void* input, void*, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user);
};

PortAudioEngine::PortAudioEngine() : PortAudioEngine(Options{}) {}

// The process's PortAudio is taken, not initialised anew: it rescans by itself when the sound
// cards have changed.
PortAudioEngine::PortAudioEngine(Options options) : options_(options) {}

PortAudioEngine::~PortAudioEngine() {
    // Stopping first ends the watchdog and the stream's callbacks before the stream is closed.
    stop();
    closeStream();
}

AudioFormat PortAudioEngine::inputFormat() {
    // If initialisation failed, returns {0, 0} without querying any device.
    if (!system_.ok()) return {};
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (info == nullptr || info->maxInputChannels <= 0) {
        // Perhaps the sound server was not up yet when the devices were listed.
        audio_system::markDevicesStale();
        return {};
    }
    // Remembered for installTap and openStream.
    deviceIndex_ = device;
    // Example: a plugin device claiming 32 channels gives 2 with the default options, while a
    // one-channel microphone gives 1.
    const auto channels = std::min<std::uint32_t>(
        static_cast<std::uint32_t>(info->maxInputChannels), options_.maxChannels);
    return AudioFormat{info->defaultSampleRate, channels};
}

void PortAudioEngine::installTap(std::uint32_t bufferSize, AudioFormat format, TapBlock block) {
    if (stream_ != nullptr) throw AudioException("A tap is already installed on this bus");
    // The negated comparison also rejects a NaN rate.
    if (format.channelCount == 0 || !(format.sampleRate > 0))
        throw AudioException("Invalid tap format");
    if (!system_.ok()) {
        throw AudioException(std::string("Audio system unavailable: ") +
                             Pa_GetErrorText(system_.error()));
    }
    // Picks the device lazily when inputFormat has not been called yet.
    if (deviceIndex_ < 0) inputFormat();
    if (deviceIndex_ < 0) throw AudioException("No input device");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(deviceIndex_);
    // The channel count is checked against the device's maximum, not against options_.maxChannels.
    if (info == nullptr || format.channelCount > static_cast<std::uint32_t>(info->maxInputChannels))
        throw AudioException("Tap format does not match the input device");
    bufferSize_ = bufferSize;
    tapFormat_ = format;
    tap_ = std::move(block);
}

void PortAudioEngine::removeTap() {
    // The stream is the tap's only caller: stopping and closing it ends every callback.
    stop();
    closeStream();
    tap_ = nullptr;
}

void PortAudioEngine::openStream() {
    // Does nothing when the stream is open or there is no tap, so prepare and start can both call
    // it.
    if (stream_ != nullptr || !tap_) return;
    if (!system_.ok()) throw paError(system_.error(), "Audio system unavailable");
    PaStreamParameters in{};
    in.device = deviceIndex_;
    in.channelCount = static_cast<int>(tapFormat_.channelCount);
    // Non-interleaved: the callback's input is an array of per-channel pointers, the layout
    // PcmBuffer carries.
    in.sampleFormat = paFloat32 | paNonInterleaved;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(deviceIndex_);
    in.suggestedLatency = info != nullptr ? info->defaultLowInputLatency : 0.05;
    PaStream* stream = nullptr;
    // bufferSize_ is the frames per buffer. A value of 0 is paFramesPerBufferUnspecified and lets
    // PortAudio choose.
    const PaError err = Pa_OpenStream(&stream, &in, nullptr, tapFormat_.sampleRate, bufferSize_,
                                      paNoFlag, &StreamCallbackAccess::callback, this);
    if (err != paNoError) {
        // The device list may be out of date: the next engine looks again.
        audio_system::markDevicesStale();
        throw paError(err, "Cannot open input stream");
    }
    stream_ = stream;
    // Sized here, so the callback only overwrites entries and allocates nothing.
    channelPointers_.assign(tapFormat_.channelCount, nullptr);
}

void PortAudioEngine::closeStream() {
    if (stream_ == nullptr) return;
    Pa_CloseStream(static_cast<PaStream*>(stream_));
    stream_ = nullptr;
}

void PortAudioEngine::prepare() {
    // Opening can fail; that failure belongs to start(), which opens again if needed.
    try {
        openStream();
    } catch (const AudioEngineError&) {
    }
}

void PortAudioEngine::start() {
    if (running_) return;
    if (!tap_) throw AudioEngineError(-1, "No input tap installed");
    openStream();
    // Reset before starting, so the watchdog measures a stall from this start and not from an
    // older callback or from 0.
    lastCallbackNs_ = nowNs();
    const PaError err = Pa_StartStream(static_cast<PaStream*>(stream_));
    // On failure the stream stays open and running_ false; removeTap or the destructor closes it.
    if (err != paNoError) throw paError(err, "Cannot start input stream");
    running_ = true;
    startWatchdog();
}

void PortAudioEngine::stop() {
    // The watchdog goes first, or it could take the stream stopped below for a lost device.
    stopWatchdog();
    // exchange makes stop idempotent: only the call that clears running_ stops the stream.
    if (!running_.exchange(false)) return;
    if (stream_ != nullptr) Pa_StopStream(static_cast<PaStream*>(stream_));
}

bool PortAudioEngine::isRunning() const { return running_; }

void PortAudioEngine::setConfigurationChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    handler_ = std::move(handler);
}

int StreamCallbackAccess::callback(const void* input, void*, unsigned long frames,
                                   const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
                                   void* user) {
    static_cast<PortAudioEngine*>(user)->onInput(input, frames);
    // Always continues, so the stream ends only through Pa_StopStream or a device failure.
    return paContinue;
}

void PortAudioEngine::onInput(const void* input, unsigned long frames) {
    // Stamped even for a null input, so such a callback still counts as alive to the watchdog.
    lastCallbackNs_.store(nowNs(), std::memory_order_relaxed);
    if (input == nullptr || !tap_) return;
    const auto* const* planes = static_cast<const float* const*>(input);
    // PortAudio's pointers are copied into the owned vector, whose size is the tap's channel
    // count.
    for (size_t ch = 0; ch < channelPointers_.size(); ++ch) channelPointers_[ch] = planes[ch];
    const PcmBuffer buffer{
        std::span<const float* const>(channelPointers_.data(), channelPointers_.size()),
        static_cast<std::uint32_t>(frames)};
    tap_(buffer);
}

void PortAudioEngine::startWatchdog() {
    // One watchdog per start; stop ends it.
    watchdog_ = std::jthread([this](std::stop_token token) { watch(token); });
}

void PortAudioEngine::stopWatchdog() {
    if (!watchdog_.joinable()) return;
    watchdog_.request_stop();
    watchCv_.notify_all();
    if (watchdog_.get_id() == std::this_thread::get_id()) {
        // Stopped from inside the change notice: the thread ends by itself after it.
        watchdog_.detach();
    } else {
        watchdog_.join();
    }
    watchdog_ = std::jthread();
}

void PortAudioEngine::watch(std::stop_token token) {
    // With the default 2000 ms this is 2,000,000,000 ns.
    const auto stallNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_.stallTimeout).count();
    std::unique_lock lock(watchMutex_);
    while (!token.stop_requested()) {
        // The predicate is always false, so each wait lasts the full poll interval unless
        // request_stop wakes it through the stop token.
        watchCv_.wait_for(lock, token, options_.pollInterval, [] { return false; });
        if (token.stop_requested()) return;
        // Pa_IsStreamActive gives 1 for active, 0 for stopped and a negative PaError on error.
        // Anything but 1 counts as lost.
        const PaError active = Pa_IsStreamActive(static_cast<PaStream*>(stream_));
        // Example: the last callback was 2.1 s ago and the timeout is 2 s, so the stream counts as
        // stalled.
        const bool stalled = nowNs() - lastCallbackNs_.load(std::memory_order_relaxed) > stallNs;
        if (active != 1 || stalled) {
            // watchMutex_ is released before the handler runs, and the handler may call stop from
            // this thread.
            lock.unlock();
            notifyConfigurationChange();
            return;  // one notice per start
        }
    }
}

void PortAudioEngine::notifyConfigurationChange() {
    // The device went away or changed: the next engine must not trust the old device list.
    audio_system::markDevicesStale();
    std::function<void()> handler;
    {
        std::lock_guard lock(handlerMutex_);
        // The handler is copied under the lock and called outside it, so it may call
        // setConfigurationChangeHandler itself.
        handler = handler_;
    }
    if (handler) handler();
}

// --- authorisation ---

AuthorizationStatus PortAudioAuthorization::status() {
    // A user of its own: it may trigger a rescan when no other user exists, and keeps PortAudio up
    // during the probe.
    AudioSystemUse system;
    if (!system.ok()) return AuthorizationStatus::denied;
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (info == nullptr || info->maxInputChannels <= 0) {
        // The next user rescans, so a device plugged in later can be found.
        audio_system::markDevicesStale();
        return AuthorizationStatus::notDetermined;
    }
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = 1;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = info->defaultHighInputLatency;
    PaStream* stream = nullptr;
    // A blocking-mode stream that is never started: opening proves the device is usable.
    const PaError err = Pa_OpenStream(&stream, &in, nullptr, info->defaultSampleRate,
                                      paFramesPerBufferUnspecified, paNoFlag, nullptr, nullptr);
    // A device that exists but cannot be opened counts as denied, and the list is marked stale.
    if (err != paNoError) {
        audio_system::markDevicesStale();
        return AuthorizationStatus::denied;
    }
    Pa_CloseStream(stream);
    return AuthorizationStatus::authorized;
}

void PortAudioAuthorization::requestAccess(std::function<void(bool granted)> completion) {
    // There is no prompt to show: the answer is whether the device can be opened now. Probing
    // can take a moment, so it runs off the caller's thread.
    std::thread([completion = std::move(completion)] {
        PortAudioAuthorization probe;
        const bool granted = probe.status() == AuthorizationStatus::authorized;
        if (completion) completion(granted);
    }).detach();
}

}  // namespace platform::audio
