/*
 * Returns fixed audio constants through detail::runOperation, each call tagged with this file's
 * log target and its own operation name; the sample rate is 16000 as an unsigned 32-bit value.
 */
#include "quorvale/core/audio/constants.hpp"

#include <string_view>

#include "call.hpp"

namespace quorvale::core {

namespace {
constexpr std::string_view kTarget = "quorvale_core::audio::constants";
}

float get_default_vad_threshold() {
    return detail::runOperation(kTarget, "get_default_vad_threshold", [] { return 0.55f; });
}

float get_minimum_audio_duration() {
    return detail::runOperation(kTarget, "get_minimum_audio_duration", [] { return 1.2f; });
}

std::uint32_t get_whisper_sample_rate() {
    return detail::runOperation(kTarget, "get_whisper_sample_rate",
                                [] { return std::uint32_t{16000}; });
}

}  // namespace quorvale::core
