#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audiofile/AudioFormat.hpp"
#include "audiofile/PcmBuffer.hpp"

struct SRC_STATE_tag;

namespace platform::audiofile {

// What an input callback tells the converter alongside the buffer it returns.
enum class ConverterInputStatus { haveData, noDataNow, endOfStream };

// Result of one Converter::convert call; the numbers are part of the interface.
enum class ConverterOutputStatus : int {
    haveData = 0,
    inputRanDry = 1,
    endOfStream = 2,
    error = 3
};

// Called whenever the converter needs input. The returned buffer must be in the converter's
// input format; the converter keeps it until it has consumed every frame.
using ConverterInputBlock = std::function<std::shared_ptr<const PcmBuffer>(
    std::uint32_t framesWanted, ConverterInputStatus& status)>;

// Converts a stream of PCM buffers from one format to another: sample type, interleaving,
// channel count (mono down-mix by averaging, mono up-mix by copying) and rate (libsamplerate's
// best sinc converter). Keeps its filter state across calls, so one converter serves one stream.
class Converter {
  public:
    // Nothing when the channel mapping or the rate ratio is not supported.
    static std::unique_ptr<Converter> make(const AudioFormat& input, const AudioFormat& output);

    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    const AudioFormat& inputFormat() const { return input_; }
    const AudioFormat& outputFormat() const { return output_; }

    // Fills the output buffer (from frame 0, up to its capacity) pulling input as needed and
    // sets its frame length. On ConverterOutputStatus::error, `error` holds a description.
    ConverterOutputStatus convert(PcmBuffer& output, const ConverterInputBlock& input,
                                  std::string& error);

  private:
    Converter(const AudioFormat& input, const AudioFormat& output, SRC_STATE_tag* resampler);

    void mixNextBlock();
    std::uint32_t emit(PcmBuffer& output, std::uint32_t at, const float* frames,
                       std::uint32_t count);

    AudioFormat input_;
    AudioFormat output_;
    std::unique_ptr<SRC_STATE_tag, void (*)(SRC_STATE_tag*)> resampler_;  // null when rates match

    std::shared_ptr<const PcmBuffer> current_;  // input being consumed
    std::uint32_t currentOffset_ = 0;
    std::vector<float> mixed_;  // interleaved frames at the output channel count
    std::size_t mixedPos_ = 0;
    std::size_t mixedLen_ = 0;
    std::vector<float> widened_;   // 16-bit input scaled to floats
    std::vector<float> produced_;  // resampler output before it is laid out in the buffer
    bool inputEnded_ = false;
    bool finished_ = false;
};

}  // namespace platform::audiofile
