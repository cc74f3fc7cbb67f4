#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::audiofile {

// Sample encodings a PCM buffer can hold.
enum class CommonFormat { float32, int16 };

// Layout of PCM audio: encoding, rate, channel count and interleaving.
class AudioFormat {
  public:
    // Largest channel count we accept from any source; real files stay far below it.
    static constexpr std::uint32_t kMaxChannels = 1024;

    // Returns nothing when the rate is not a positive finite number or the channel
    // count is 0 or above kMaxChannels.
    static std::optional<AudioFormat> make(CommonFormat commonFormat, double sampleRate,
                                           std::uint32_t channelCount, bool interleaved);

    CommonFormat commonFormat() const { return commonFormat_; }
    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }
    bool isInterleaved() const { return interleaved_; }

    // Readable description, e.g. "<2 ch, 44100 Hz, Float32, interleaved>".
    std::string description() const;

    bool operator==(const AudioFormat& other) const;

  private:
    AudioFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                bool interleaved);

    CommonFormat commonFormat_;
    double sampleRate_;
    std::uint32_t channelCount_;
    bool interleaved_;
};

}  // namespace platform::audiofile
