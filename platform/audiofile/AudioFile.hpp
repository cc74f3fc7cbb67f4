#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "audiofile/AudioFileError.hpp"
#include "audiofile/AudioFormat.hpp"
#include "audiofile/PcmBuffer.hpp"

struct sf_private_tag;

namespace platform::audiofile {

// An audio file opened for reading (any container libsndfile reads). Frames are delivered in
// the processing format: 32-bit float, non-interleaved, at the file's rate and channel count.
class AudioFile {
  public:
    // Longest file we accept, in frames: frame counts elsewhere are 32-bit.
    static constexpr std::int64_t kMaxFrames = 0xFFFFFFFFLL;

    // Throws AudioFileError when the file cannot be opened or its header claims a rate,
    // channel count or length we cannot honour.
    static AudioFile openForReading(const std::filesystem::path& path);

    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;
    ~AudioFile();

    const AudioFormat& processingFormat() const { return format_; }
    std::int64_t length() const { return length_; }
    std::int64_t framePosition() const { return position_; }

    // Reads up to frameCount frames (at most the buffer's capacity) at the current position;
    // the buffer's frame length tells how many arrived (0 at the end). The buffer must be
    // float with the file's channel count. Throws AudioFileError on a read failure.
    void read(PcmBuffer& buffer, std::uint32_t frameCount);
    void read(PcmBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

  private:
    struct Closer {
        void operator()(sf_private_tag* file) const;
    };

    AudioFile(std::unique_ptr<sf_private_tag, Closer> file, AudioFormat format,
              std::int64_t length);

    std::unique_ptr<sf_private_tag, Closer> file_;
    AudioFormat format_;
    std::int64_t length_;
    std::int64_t position_ = 0;
    std::vector<float> scratch_;  // interleaved frames before they are split into planes
};

}  // namespace platform::audiofile
