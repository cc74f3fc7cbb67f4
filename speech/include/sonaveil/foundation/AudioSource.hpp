#pragma once

namespace sonaveil {

// An audio input stream; streaming recognition keeps one recogniser per source.
enum class AudioSource { microphone, system };

}  // namespace sonaveil
