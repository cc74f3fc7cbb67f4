/*
 * Gives each microphone authorisation state its string name, as used wherever the status is
 * written out as text.
 */
#pragma once
// Microphone authorisation as the recorder publishes it.
#include <string_view>

namespace parlowen {

enum class MicrophonePermissionStatus { authorized, notDetermined, denied };

inline std::string_view toString(MicrophonePermissionStatus status) noexcept {
    switch (status) {
        case MicrophonePermissionStatus::authorized:
            return "authorized";
        case MicrophonePermissionStatus::notDetermined:
            return "notDetermined";
        case MicrophonePermissionStatus::denied:
            return "denied";
    }
    // Reached only for a value outside the three enumerators, which then reads as "denied".
    return "denied";
}

}  // namespace parlowen
