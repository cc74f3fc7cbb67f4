#pragma once
// Fixed transcription settings.
#include <cstdint>

namespace quorvale::core {

// Recommended speech threshold of the voice-activity model.
float get_default_vad_threshold();
// Seconds below which a recording is extended with silence before transcription.
float get_minimum_audio_duration();
// The sample rate transcribe_audio_samples requires.
std::uint32_t get_whisper_sample_rate();

}  // namespace quorvale::core
