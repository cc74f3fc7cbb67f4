#pragma once

#include <filesystem>
#include <span>

#include "audiofile/AudioFileError.hpp"

namespace platform::audiofile {

enum class FileType { wav, flac };
enum class SampleEncoding { pcm16, pcm24, float32 };

// Writes interleaved float frames to a new audio file; throws AudioFileError when the file
// cannot be written or the container does not take the encoding (FLAC holds no floats).
void writeAudioFile(const std::filesystem::path& path, FileType type, SampleEncoding encoding,
                    int sampleRate, int channelCount, std::span<const float> interleavedFrames);

}  // namespace platform::audiofile
