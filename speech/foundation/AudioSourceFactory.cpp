/*
 * Converts an audio file to mono float32 at a target rate and streams the result into a private
 * temporary raw file, which is then mapped as a DiskBackedAudioSampleSource. TemporaryRawFile owns
 * the descriptor and deletes the file on every exit until release() is called. streamConvert feeds
 * the converter from a pull block that reads 16384-frame chunks and appends each output pass to
 * the file with writeAll. Failures other than AudioSourceError are logged and rethrown as
 * processingFailed, and success returns the source with the elapsed seconds.
 */
#include "sonaveil/foundation/AudioSourceFactory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <audiofile/AudioFile.hpp>
#include <audiofile/Converter.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include "foundation/NumberText.hpp"
#include "sonaveil/foundation/Uuid.hpp"

namespace sonaveil {
namespace {

using platform::audiofile::AudioFormat;
using platform::audiofile::CommonFormat;
using platform::audiofile::ConverterInputStatus;
using platform::audiofile::ConverterOutputStatus;
using platform::audiofile::PcmBuffer;

// This is the number of input frames read per pull from the audio file.
constexpr std::uint32_t kInputFrames = 16384;

std::string allocationText(const char* name, std::uint64_t frames) {
    return std::string("Failed to allocate ") + name + " buffer (" + std::to_string(frames) +
           " frames)";
}

// Owns the temporary raw file until the source is handed out: the descriptor is closed and
// the file removed on every way out that does not reach release().
class TemporaryRawFile {
  public:
    // If open fails, fd_ stays −1, and isOpen reports it.
    explicit TemporaryRawFile(std::filesystem::path path) : path_(std::move(path)) {
        // Exclusive and private: never reuse or follow something already at that name, and
        // keep the recording unreadable for other users.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    // Errors while closing or removing are ignored, since a destructor has no way to report them.
    ~TemporaryRawFile() {
        closeQuietly();
        if (!released_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    TemporaryRawFile(const TemporaryRawFile&) = delete;
    TemporaryRawFile& operator=(const TemporaryRawFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    // fd_ is cleared before close, so a failing close is never retried by the destructor's
    // closeQuietly.
    void syncAndClose() {
        if (::fsync(fd_) != 0) throwErrno("fsync");
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throwErrno("close");
    }
    void closeQuietly() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void release() { released_ = true; }

  private:
    [[noreturn]] void throwErrno(const char* what) const {
        throw std::system_error(errno, std::generic_category(),
                                std::string(what) + " " + path_.string());
    }

    std::filesystem::path path_;
    int fd_ = -1;
    bool released_ = false;
};

// count floats are written as count·4 bytes. The loop covers partial writes and retries EINTR, and
// any other error throws std::system_error.
void writeAll(int fd, const float* samples, std::size_t count) {
    const auto* bytes = reinterpret_cast<const char*>(samples);
    std::size_t left = count * sizeof(float);
    while (left > 0) {
        const ssize_t written = ::write(fd, bytes, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace

AudioSourceFactory::AudioSourceFactory() : logger_("AudioSourceFactory") {}

AudioSourceFactory::DiskBackedResult AudioSourceFactory::makeDiskBackedSource(
    const std::filesystem::path& file, int targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    // Declared outside the try block, so the file still exists while the catch handlers log and
    // rethrow. It is destroyed, and removed, on any exit that did not pass release().
    std::optional<TemporaryRawFile> raw;
    try {
        auto audioFile = platform::audiofile::AudioFile::openForReading(file);
        const AudioFormat& inputFormat = audioFile.processingFormat();
        const auto outputFormat =
            AudioFormat::make(CommonFormat::float32, targetSampleRate, 1, false);
        if (!outputFormat) {
            throw std::invalid_argument("invalid target sample rate " +
                                        std::to_string(targetSampleRate));
        }

        std::error_code tempError;
        auto folder = std::filesystem::temp_directory_path(tempError);
        // If the system temp directory cannot be found, /tmp is used.
        if (tempError) folder = "/tmp";
        // A UUID-based name, together with O_EXCL, means a name clash fails to open instead of
        // writing into an existing file.
        raw.emplace(folder / ("sonaveil-streaming-" + Uuid().uuidString() + ".raw"));
        if (!raw->isOpen()) {
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " +
                                                     raw->path().string());
        }

        auto converter = platform::audiofile::Converter::make(inputFormat, *outputFormat);
        if (!converter) {
            throw AudioSourceError::processingFailed("Unsupported audio format " +
                                                     inputFormat.description() +
                                                     "; failed to create converter");
        }
        logger_.debug("Streaming conversion " + detail::doubleText(inputFormat.sampleRate()) +
                      "Hz×" + std::to_string(inputFormat.channelCount()) + "ch → " +
                      detail::doubleText(outputFormat->sampleRate()) + "Hz×" +
                      std::to_string(outputFormat->channelCount()) + "ch");

        std::int64_t written = 0;
        try {
            // The failure is logged here with its stage and rethrown, and the outer handler wraps
            // it.
            written = streamConvert(audioFile, *converter, raw->fd());
        } catch (const std::exception& error) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") +
                          error.what());
            throw;
        }
        // The output is flushed and the descriptor closed before the size check and the mapping.
        raw->syncAndClose();

        std::error_code sizeError;
        const auto size = std::filesystem::file_size(raw->path(), sizeError);
        if (sizeError) throw std::system_error(sizeError, raw->path().string());
        logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(written));

        DiskBackedAudioSampleSource source(MappedFile::map(raw->path()), raw->path());
        // A count mismatch is only logged; the mapped count is the one the source reports.
        if (source.sampleCount() != written) {
            logger_.warning(
                "Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                ", tracked=" + std::to_string(written) + "); continuing");
        }
        // After release, the destructor leaves the file in place for the mapped source.
        raw->release();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return {std::move(source), elapsed.count()};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& error) {
        const std::string message =
            std::string("Streaming audio source creation failed: ") + error.what();
        logger_.error(message);
        throw AudioSourceError::processingFailed(message);
    }
}

std::int64_t AudioSourceFactory::streamConvert(platform::audiofile::AudioFile& file,
                                               platform::audiofile::Converter& converter,
                                               int outputFd) const {
    const AudioFormat& inputFormat = converter.inputFormat();
    const AudioFormat& outputFormat = converter.outputFormat();

    auto inputBuffer = PcmBuffer::make(inputFormat, kInputFrames);
    if (!inputBuffer) {
        throw AudioSourceError::processingFailed(allocationText("input", kInputFrames));
    }
    // The output capacity scales the input chunk by the rate ratio and is at least 1024. For
    // example, 44100 Hz to 16000 Hz gives ceil(5944.3) = 5945 frames.
    const double scaled =
        std::ceil(outputFormat.sampleRate() * kInputFrames / inputFormat.sampleRate());
    const auto wanted = static_cast<std::uint64_t>(scaled);
    std::optional<PcmBuffer> outputBuffer;
    // Above the 32-bit frame range no buffer is made, and the allocation error reports the wanted
    // count.
    if (wanted <= 0xFFFFFFFFULL) {
        outputBuffer = PcmBuffer::make(
            outputFormat, std::max(static_cast<std::uint32_t>(wanted), std::uint32_t{1024}));
    }
    if (!outputBuffer) {
        throw AudioSourceError::processingFailed(allocationText("output", wanted));
    }

    // finished makes every later pull report end of stream. readError carries a read exception out
    // of the block, which can only return a status.
    struct Shared {
        std::mutex finishedLock;
        bool finished = false;
        std::mutex errorLock;
        std::optional<std::string> readError;
    } shared;
    auto input = std::make_shared<PcmBuffer>(std::move(*inputBuffer));
    // Captures by reference, so the block is valid only while streamConvert runs.
    const platform::audiofile::ConverterInputBlock pull =
        [&](std::uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const PcmBuffer> {
        {
            std::lock_guard guard(shared.finishedLock);
            if (shared.finished) {
                status = ConverterInputStatus::endOfStream;
                return nullptr;
            }
        }
        const std::int64_t remaining = file.length() - file.framePosition();
        if (remaining > 0) {
            try {
                file.read(*input, static_cast<std::uint32_t>(
                                      std::min<std::int64_t>(remaining, kInputFrames)));
            } catch (const std::exception& error) {
                std::lock_guard guard(shared.errorLock);
                shared.readError = error.what();
                // A failed read is treated as end of input; its message is thrown after convert
                // returns.
                input->setFrameLength(0);
            }
        } else {
            input->setFrameLength(0);
        }
        if (input->frameLength() > 0) {
            status = ConverterInputStatus::haveData;
            return input;
        }
        std::lock_guard guard(shared.finishedLock);
        shared.finished = true;
        status = ConverterInputStatus::endOfStream;
        return nullptr;
    };

    std::int64_t total = 0;
    ConverterOutputStatus status;
    do {
        // The frame length is reset before each pass, so a pass that yields nothing writes
        // nothing.
        outputBuffer->setFrameLength(0);
        std::string error;
        status = converter.convert(*outputBuffer, pull, error);
        if (status == ConverterOutputStatus::error) {
            throw AudioSourceError::processingFailed("Audio conversion failed: " + error);
        }
        {
            // Read errors are checked after each convert and before writing, so data from a failed
            // read is never appended.
            std::lock_guard guard(shared.errorLock);
            if (shared.readError) {
                throw AudioSourceError::processingFailed("Failed while reading audio: " +
                                                         *shared.readError);
            }
        }
        if (outputBuffer->frameLength() > 0) {
            const float* data = outputBuffer->floatChannelData(0);
            if (data == nullptr) {
                throw AudioSourceError::processingFailed("Missing channel data during conversion");
            }
            writeAll(outputFd, data, outputBuffer->frameLength());
            total += outputBuffer->frameLength();
        }
    } while (status != ConverterOutputStatus::endOfStream);
    return total;
}

}  // namespace sonaveil
