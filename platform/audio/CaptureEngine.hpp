#pragma once
// Microphone capture: an engine whose input tap delivers fixed-size float buffers on the
// audio thread, plus the errors it reports.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace platform::audio {

// Hardware input format: non-interleaved 32-bit float at this rate and channel count.
// A rate or channel count of 0 means there is no usable input.
struct AudioFormat {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    bool operator==(const AudioFormat&) const = default;
};

// One tap buffer: one pointer per channel, each frameLength floats long. Only valid during
// the tap callback.
struct PcmBuffer {
    std::span<const float* const> channels;
    std::uint32_t frameLength = 0;
};

// An engine failure (stream cannot be opened or started).
class AudioEngineError : public std::runtime_error {
  public:
    AudioEngineError(int code, std::string message)
        : std::runtime_error(std::move(message)), code_(code) {}
    int code() const noexcept { return code_; }
    // The short text shown to the user.
    std::string localizedDescription() const { return what(); }
    // The full form for logs, with the backend's error code.
    std::string description() const {
        return "AudioEngineError(code: " + std::to_string(code_) + ", message: \"" + what() + "\")";
    }

  private:
    int code_;
};

// Raised by the engine when a tap cannot be installed: the platform's own exception kind,
// which callers catch at the tap set-up and nowhere else.
class AudioException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class CaptureEngine {
  public:
    using TapBlock = std::function<void(const PcmBuffer&)>;

    virtual ~CaptureEngine() = default;

    // The format of the default input device; {0, 0} when there is none.
    virtual AudioFormat inputFormat() = 0;
    // Installs the one tap (throws AudioException when the format does not fit the device).
    // The block runs on the audio thread.
    virtual void installTap(std::uint32_t bufferSize, AudioFormat format, TapBlock block) = 0;
    // Removes the tap; once it returns the block is not running and will not run again.
    virtual void removeTap() = 0;
    virtual void prepare() = 0;
    // Starts capturing; throws AudioEngineError.
    virtual void start() = 0;
    // Stops capturing; once it returns no tap callback is running.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // Called (on any thread) when the device is lost or changed under a running engine.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};

using CaptureEngineFactory = std::function<std::unique_ptr<CaptureEngine>()>;

}  // namespace platform::audio
