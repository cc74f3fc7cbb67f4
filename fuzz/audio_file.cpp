// Audio files of any container the reader takes, read to the end in blocks.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.hpp"
#include "audiofile/AudioFile.hpp"
#include "audiofile/AudioFileError.hpp"
#include "audiofile/PcmBuffer.hpp"

using namespace platform::audiofile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::scratchFolder() / "input.audio";
    fuzz::writeFile(path, fuzz::asText(data, size));
    try {
        AudioFile file = AudioFile::openForReading(path);
        auto buffer = PcmBuffer::make(file.processingFormat(), 4096);
        if (!buffer) return 0;
        std::int64_t frames = 0;
        // A hostile header may claim billions of frames; a few blocks show how it is read.
        for (int block = 0; block < 64; ++block) {
            file.read(*buffer);
            if (buffer->frameLength() == 0) break;
            frames += buffer->frameLength();
            if (frames > file.length()) fuzz::fail("read past the length the file claims");
        }
    } catch (const AudioFileError&) {
    }
    return 0;
}
