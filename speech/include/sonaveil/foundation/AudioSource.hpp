#pragma once

#include <string_view>

namespace sonaveil {

// An audio input stream; streaming recognition keeps one recogniser per source.
enum class AudioSource { microphone, system };

// The case name, as messages print a source.
constexpr std::string_view caseName(AudioSource source) noexcept {
    return source == AudioSource::microphone ? "microphone" : "system";
}

}  // namespace sonaveil
