/*
 * Writes a whole block of interleaved float frames to a new WAV or FLAC file in one call.
 * libsndfile checks the requested format and does the encoding; the file is closed when the
 * function returns.
 */
#include "audiofile/AudioFileWriter.hpp"

#include <sndfile.h>

#include <memory>
#include <string>

namespace platform::audiofile {

void writeAudioFile(const std::filesystem::path& path, FileType type, SampleEncoding encoding,
                    int sampleRate, int channelCount, std::span<const float> interleavedFrames) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channelCount;
    // Any type other than wav maps to FLAC.
    const int container = type == FileType::wav ? SF_FORMAT_WAV : SF_FORMAT_FLAC;
    // Any encoding other than the two integer widths maps to 32-bit float, which sf_format_check
    // then refuses for FLAC.
    const int subtype = encoding == SampleEncoding::pcm16   ? SF_FORMAT_PCM_16
                        : encoding == SampleEncoding::pcm24 ? SF_FORMAT_PCM_24
                                                            : SF_FORMAT_FLOAT;
    info.format = container | subtype;
    // The rate and channel count are checked here as well, because the frame division below
    // divides by channelCount.
    if (channelCount <= 0 || sampleRate <= 0 || !sf_format_check(&info)) {
        throw AudioFileError("Unsupported output format for \"" + path.filename().string() + "\"");
    }
    const auto closer = [](SNDFILE* f) { sf_close(f); };
    // The deleter closes the file on every exit, including the write failure thrown below.
    std::unique_ptr<SNDFILE, decltype(closer)> file(sf_open(path.c_str(), SFM_WRITE, &info),
                                                    closer);
    if (!file) {
        throw AudioFileError("The file \"" + path.filename().string() +
                             "\" couldn't be created: " + sf_strerror(nullptr));
    }
    // libsndfile clips floats to full scale when converting to integers.
    sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Counts whole frames only: 10 floats with 3 channels give 3 frames, and the last float is not
    // written.
    const sf_count_t frames = static_cast<sf_count_t>(interleavedFrames.size()) / channelCount;
    // A short write counts as a failure, as well as an error.
    if (sf_writef_float(file.get(), interleavedFrames.data(), frames) != frames) {
        throw AudioFileError("The file \"" + path.filename().string() +
                             "\" couldn't be written: " + sf_strerror(file.get()));
    }
}

}  // namespace platform::audiofile
