#pragma once
// Streaming sample-rate conversion of mono float audio (libsamplerate, windowed sinc).
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace platform::audio {

class ConversionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SampleRateConverter {
  public:
    // None when the rates are not usable.
    static std::unique_ptr<SampleRateConverter> create(double inputRate, double outputRate);
    ~SampleRateConverter();
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    double inputRate() const noexcept { return inputRate_; }
    double outputRate() const noexcept { return outputRate_; }

    // Converts one block and appends the result to output. The filter state carries over to
    // the next block, so a stream cut into blocks converts as one piece (the stream is never
    // ended; the filter's last few samples stay inside). Throws ConversionError.
    void process(std::span<const float> input, std::vector<float>& output);

  private:
    SampleRateConverter(void* state, double inputRate, double outputRate);
    void* state_;
    double inputRate_;
    double outputRate_;
};

}  // namespace platform::audio
