/*
 * Test capture engine driven by a shared FakeAudioHardware, whose settings decide what each engine
 * does. Engines add themselves to the hardware's list when constructed and remove themselves when
 * destroyed. Tap buffers come from the test through deliverInterleaved or deliverLate, or from a
 * pump thread when selfDriven is set. mutex_ guards the engine's state. callbackMutex_ is held
 * across every tap call, and stop and removeTap take it to wait for a delivery in flight. The lock
 * order is always callbackMutex_ before mutex_.
 */
#include "audio/FakeCaptureEngine.hpp"

#include <algorithm>

namespace platform::audio {

CaptureEngineFactory FakeAudioHardware::factory() {
    // shared_from_this requires the hardware to be owned by a shared_ptr. Each engine then keeps
    // it alive.
    auto self = shared_from_this();
    return [self]() -> std::unique_ptr<CaptureEngine> {
        return std::make_unique<FakeCaptureEngine>(self);
    };
}

FakeCaptureEngine::FakeCaptureEngine(std::shared_ptr<FakeAudioHardware> hardware)
    : hardware_(std::move(hardware)) {
    hardware_->engines.push_back(this);
}

FakeCaptureEngine::~FakeCaptureEngine() {
    // Stopping first ends the pump thread and any delivery before the engine leaves the list.
    stop();
    auto& list = hardware_->engines;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

AudioFormat FakeCaptureEngine::inputFormat() { return hardware_->format; }

void FakeCaptureEngine::installTap(std::uint32_t bufferSize, AudioFormat format, TapBlock block) {
    // Throws before touching any state, so a previously installed tap stays in place.
    if (hardware_->tapThrows) throw AudioException("required condition is false: format matches");
    (void)format;
    std::lock_guard lock(mutex_);
    bufferSize_ = bufferSize;
    tap_ = std::move(block);
}

void FakeCaptureEngine::removeTap() {
    std::lock_guard callback(callbackMutex_);
    std::lock_guard lock(mutex_);
    tap_ = nullptr;
}

void FakeCaptureEngine::start() {
    // Checked before running_ is set, so a failed start leaves the engine stopped.
    if (hardware_->startError) throw AudioEngineError(-10868, *hardware_->startError);
    {
        std::lock_guard lock(mutex_);
        // A second start does nothing and starts no second pump.
        if (running_) return;
        running_ = true;
    }
    if (hardware_->selfDriven) {
        // Both are raised to at least 1: a format with 0 channels and a bufferSize of 0 give
        // one-channel, one-frame buffers.
        const std::uint32_t channels = std::max<std::uint32_t>(1, hardware_->format.channelCount);
        const std::uint32_t frames = std::max<std::uint32_t>(1, bufferSize_);
        pump_ = std::thread([this, channels, frames] {
            std::vector<float> buffer(static_cast<size_t>(channels) * frames);
            // The values repeat over seven samples: -0.3, -0.2, ... up to 0.3.
            for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = (i % 7) * 0.1f - 0.3f;
            for (;;) {
                {
                    std::lock_guard lock(mutex_);
                    // Reads running_ on each pass, so stop ends the thread after at most one more
                    // delivery.
                    if (!running_) return;
                }
                deliverInterleaved(buffer, channels);
                std::this_thread::yield();
            }
        });
    }
}

void FakeCaptureEngine::stop() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    // Joins before taking callbackMutex_, which the pump needs for each delivery.
    if (pump_.joinable()) pump_.join();
    std::lock_guard callback(callbackMutex_);  // waits for a delivery in flight
}

bool FakeCaptureEngine::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool FakeCaptureEngine::hasTap() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(tap_);
}

void FakeCaptureEngine::setConfigurationChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakeCaptureEngine::deliverInterleaved(const std::vector<float>& interleaved,
                                           std::uint32_t channels) {
    // The running check happens under callbackMutex_. A delivery that passes it therefore finishes
    // before stop, which waits on that mutex after clearing running_, can return.
    std::lock_guard callback(callbackMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
    }
    deliver(interleaved, channels);
}

void FakeCaptureEngine::deliverLate(const std::vector<float>& interleaved, std::uint32_t channels) {
    // Skips the running check but is still serialised with stop and removeTap.
    std::lock_guard callback(callbackMutex_);
    deliver(interleaved, channels);
}

void FakeCaptureEngine::deliver(const std::vector<float>& interleaved, std::uint32_t channels) {
    TapBlock tap;
    {
        std::lock_guard lock(mutex_);
        // The tap is copied under mutex_ and called without it, so the tap may call hasTap or
        // isRunning without deadlocking.
        tap = tap_;
    }
    if (!tap || channels == 0) return;
    // A partial trailing frame is dropped: 7 samples over 2 channels give 3 frames, and the last
    // sample is ignored.
    const std::uint32_t frames = static_cast<std::uint32_t>(interleaved.size() / channels);
    std::vector<std::vector<float>> planes(channels, std::vector<float>(frames));
    for (std::uint32_t f = 0; f < frames; ++f)
        for (std::uint32_t c = 0; c < channels; ++c) planes[c][f] = interleaved[f * channels + c];
    std::vector<const float*> pointers;
    for (auto& p : planes) pointers.push_back(p.data());
    // The planes are local, so the pointers are valid only for this call.
    tap(PcmBuffer{std::span<const float* const>(pointers.data(), pointers.size()), frames});
}

void FakeCaptureEngine::fireConfigurationChange() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    // Runs on the caller's thread, without mutex_ held.
    if (handler) handler();
}

}  // namespace platform::audio
