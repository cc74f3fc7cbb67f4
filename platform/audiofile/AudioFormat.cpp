/*
 * Builds and compares validated PCM layouts. Instances come only from make, so every stored rate
 * is finite and positive and every channel count lies in 1 to kMaxChannels.
 */
#include "audiofile/AudioFormat.hpp"

#include <cmath>
#include <locale>
#include <sstream>

namespace platform::audiofile {

AudioFormat::AudioFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                         bool interleaved)
    : commonFormat_(commonFormat),
      sampleRate_(sampleRate),
      channelCount_(channelCount),
      interleaved_(interleaved) {}

std::optional<AudioFormat> AudioFormat::make(CommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channelCount, bool interleaved) {
    // isfinite rejects NaN and infinities before the sign test; a rate of 0 is refused too.
    if (!std::isfinite(sampleRate) || sampleRate <= 0.0) return std::nullopt;
    if (channelCount == 0 || channelCount > kMaxChannels) return std::nullopt;
    return AudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

std::string AudioFormat::description() const {
    std::ostringstream out;
    // With the classic locale the numbers print without digit grouping, e.g. "44100" and not
    // "44,100", whatever the global locale is.
    out.imbue(std::locale::classic());
    out << "<" << channelCount_ << " ch, " << sampleRate_ << " Hz, "
        << (commonFormat_ == CommonFormat::float32 ? "Float32" : "Int16");
    // Interleaving is named only for multichannel layouts, because a mono layout reads the same
    // either way.
    if (channelCount_ > 1) out << (interleaved_ ? ", interleaved" : ", deinterleaved");
    out << ">";
    return out.str();
}

bool AudioFormat::operator==(const AudioFormat& other) const {
    // A NaN rate can never be stored, so a plain comparison is the unordered one.
    return commonFormat_ == other.commonFormat_ && sampleRate_ == other.sampleRate_ &&
           channelCount_ == other.channelCount_ && interleaved_ == other.interleaved_;
}

}  // namespace platform::audiofile
