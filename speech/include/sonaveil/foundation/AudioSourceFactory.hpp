#pragma once

#include <filesystem>

#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AudioSourceError.hpp"
#include "sonaveil/foundation/DiskBackedAudioSampleSource.hpp"

namespace platform::audiofile {
class AudioFile;
class Converter;
}  // namespace platform::audiofile

namespace sonaveil {

// Makes disk-backed sample sources from audio files, converting block by block so a long
// recording is never decoded into memory as a whole.
class AudioSourceFactory {
  public:
    struct DiskBackedResult {
        DiskBackedAudioSampleSource source;
        double seconds;  // time the conversion took
    };

    AudioSourceFactory();

    // Converts the file to mono 32-bit float at the target rate into a private temporary raw
    // file ("sonaveil-streaming-<UUID>.raw" in the temporary folder) and maps it. The caller
    // owns the file and removes it with cleanup(). Throws AudioSourceError only; on failure the
    // temporary file is already gone.
    DiskBackedResult makeDiskBackedSource(const std::filesystem::path& file,
                                          int targetSampleRate) const;

  private:
    std::int64_t streamConvert(platform::audiofile::AudioFile& file,
                               platform::audiofile::Converter& converter, int outputFd) const;

    AppLogger logger_;
};

}  // namespace sonaveil
