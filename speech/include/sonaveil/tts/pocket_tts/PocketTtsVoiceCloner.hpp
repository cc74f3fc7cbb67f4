#pragma once
// Cloned PocketTTS voices: a reference recording turned into conditioning frames by the Mimi
// encoder, and voice files holding those frames (headerless little-endian float32, 1024 values
// a frame, 1 to 125 frames).
#include <cstdint>
#include <filesystem>
#include <vector>

#include "ml/Model.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsConstantsLoader.hpp"

namespace sonaveil::PocketTtsVoiceCloner {

inline constexpr std::int64_t sampleRate = 24000;
inline constexpr std::int64_t samplesPerFrame = 1920;
inline constexpr std::int64_t maxSamples = 240000;  // the encoder's input window (10 s)
inline constexpr std::int64_t maxFrames = 125;
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = 10.0;

// The file's audio, mono at 24000 Hz; processingFailed when it cannot be read or is empty.
std::vector<float> loadAudio(const std::filesystem::path& file);

// A voice from at least one second of mono 24000 Hz samples (the first 10 s are used). The
// encoder answers "conditioning" [1, H, 1024] in float32 or float16; anything else is refused.
PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const platform::ml::Model& encoder);
PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile,
                              const platform::ml::Model& encoder);

// Writes the audio prompt through a temporary file renamed into place. A voice without an
// audio prompt and a folder at `file` are refused.
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
// Reads a voice file; its size is checked before anything is read.
PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

}  // namespace sonaveil::PocketTtsVoiceCloner
