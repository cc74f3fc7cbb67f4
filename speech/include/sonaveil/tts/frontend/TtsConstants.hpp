/*
 * Holds the voice name "af_heart" as a shared compile-time constant.
 */
#pragma once

#include <string_view>

namespace sonaveil::TtsConstants {

inline constexpr std::string_view defaultVoice = "af_heart";

}  // namespace sonaveil::TtsConstants
