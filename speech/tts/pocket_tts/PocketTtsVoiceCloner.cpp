/*
 * Turns a recording into a voice prompt and saves or loads that prompt as raw floats. loadAudio
 * resamples a file to mono float32 at sampleRate. cloneVoice checks the minimum duration and
 * copies at most maxSamples into a zero-padded window. It then runs the encoder and keeps the
 * leading conditioning frames that cover the real audio. saveVoice writes the prompt values as
 * host-order float32 bytes with no header. loadVoice derives the frame count from the file size
 * alone, so a file is valid only if it holds whole frames of kFrameWidth values.
 */
#include "sonaveil/tts/pocket_tts/PocketTtsVoiceCloner.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "files/RegularFile.hpp"
#include "foundation/HubFiles.hpp"
#include "foundation/NumberText.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AudioConverter.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsConstants.hpp"

namespace sonaveil::PocketTtsVoiceCloner {

namespace fs = std::filesystem;

namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

constexpr std::int64_t kFrameWidth = PocketTtsConstants::embeddingDim;  // 1024
// One frame on disk: 1024 float32 values, or 4096 bytes.
constexpr std::uint64_t kFrameBytes = kFrameWidth * 4;

const AppLogger& clonerLogger() {
    static const AppLogger logger("PocketTtsVoiceCloner");
    return logger;
}

// Used only in log and error text.
std::string oneDecimal(double value) { return detail::fixed(value, 1); }

// Integer division rounds down: 1500 bytes show as "1 KB".
std::string kilobytes(std::uint64_t bytes) { return std::to_string(bytes / 1024) + " KB"; }

}  // namespace

// The target format is float32 with one channel at sampleRate. Exceptions derived from
// std::exception inside the try are rethrown with a "Failed to load audio file" prefix.
std::vector<float> loadAudio(const fs::path& file) {
    const auto format =
        platform::audiofile::AudioFormat::make(platform::audiofile::CommonFormat::float32,
                                               static_cast<double>(sampleRate), 1, false);
    if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
    try {
        const AudioConverter converter(*format, false);
        std::vector<float> samples = converter.resampleAudioFile(file);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") +
                                               error.what());
    }
}

PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const platform::ml::Model& encoder) {
    const auto n = static_cast<std::int64_t>(samples.size());
    const double duration = static_cast<double>(n) / static_cast<double>(sampleRate);
    // The duration is checked on the full input, before truncation to maxSamples.
    if (duration < minDurationSeconds) {
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " +
                                               oneDecimal(duration) + "s (minimum " +
                                               oneDecimal(minDurationSeconds) + "s required)");
    }
    // Input longer than maxSamples is cut: only its first maxSamples samples reach the encoder.
    const std::int64_t used = std::min(n, maxSamples);
    clonerLogger().info("Encoding " + std::to_string(used) + " samples (" + oneDecimal(duration) +
                        "s) padded/truncated to " + std::to_string(maxSamples));
    // Zero-filled: shorter audio is padded with silence at the end.
    MultiArray window({1, 1, maxSamples}, MultiArrayDataType::float32);
    std::memcpy(window.dataAs<float>(), samples.data(), static_cast<std::size_t>(used) * sizeof(float));
    const platform::ml::Model::Features outputs = encoder.predictionFeatures(
        platform::ml::DictionaryFeatureProvider({{"audio", window}}));
    const auto found = outputs.find("conditioning");
    // A missing "conditioning" output, or one that is not a multi-array, becomes the same error.
    const MultiArray* conditioning = found == outputs.end() ? nullptr : found->second.multiArray();
    if (conditioning == nullptr) {
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    }
    // Voice files and the prefill take frames of exactly 1024 values; an output of another
    // layout would be read as the wrong frames.
    const platform::ml::Shape& shape = conditioning->shape();
    const MultiArrayDataType type = conditioning->dataType();
    if (shape.size() != 3 || shape[2] != kFrameWidth ||
        (type != MultiArrayDataType::float32 && type != MultiArrayDataType::float16)) {
        throw PocketTTSError::processingFailed(
            "Encoder conditioning is " + std::string(platform::ml::dataTypeName(type)) + " " +
            conditioning->shapeDescription() + ", expected float32 or float16 [1, frames, " +
            std::to_string(kFrameWidth) + "]");
    }
    // h is the number of frames the encoder produced for the whole padded window.
    const std::int64_t h = shape[1];
    // Rounds the used samples up to whole frames, capped at h, so frames that cover only padding
    // are dropped. For example, 2.5 × samplesPerFrame samples give 3 frames.
    const std::int64_t frames = std::min((used + samplesPerFrame - 1) / samplesPerFrame, h);
    clonerLogger().info("Encoded to " + std::to_string(h) + " frames, using " +
                        std::to_string(frames));
    // Through the array's type and strides: a float16 or strided output is read value by value.
    std::vector<float> prompt = conditioning->floatValues(frames * kFrameWidth);
    return PocketTtsVoiceData{std::move(prompt), frames, std::nullopt};
}

PocketTtsVoiceData cloneVoice(const fs::path& audioFile, const platform::ml::Model& encoder) {
    return cloneVoice(loadAudio(audioFile), encoder);
}

void saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    // An empty file is no voice: loadVoice would refuse what was saved.
    if (voice.audioPrompt.empty()) {
        throw PocketTTSError::processingFailed("Voice has no audio prompt to save");
    }
    // Four bytes per value and no header. loadVoice accepts the file back only if the count is a
    // whole number of kFrameWidth frames, no more than maxFrames.
    std::string bytes(voice.audioPrompt.size() * 4, '\0');
    std::memcpy(bytes.data(), voice.audioPrompt.data(), bytes.size());  // little-endian host
    hub::writeChosenFile(file, bytes, "cannot write the voice to " + file.string());
    clonerLogger().info("Saved voice to " + file.filename().string() + " (" +
                        kilobytes(bytes.size()) + ")");
}

PocketTtsVoiceData loadVoice(const fs::path& file) {
    platform::files::RegularFile reader(file);
    // The size is read before any data, and everything below is derived from it.
    const std::uint64_t size = reader.size();
    const std::uint64_t values = size / 4;
    // Sizes under 4 bytes are refused, which includes an empty file. For example, 8192 bytes give
    // 2048 values, or 2 frames. 4097 bytes give 1024 values, or 1 frame, and the spare byte is
    // never read.
    if (size < 4 || values % kFrameWidth != 0) {
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(size) +
                                               " bytes (not divisible by embedding dim " +
                                               std::to_string(kFrameWidth) + ")");
    }
    const std::uint64_t frames = values / kFrameWidth;
    // The frame limit is checked before the buffer is allocated.
    if (frames > static_cast<std::uint64_t>(maxFrames)) {
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) +
                                               " frames (max " + std::to_string(maxFrames) + ")");
    }
    // Only the frames the size promised are read.
    std::string bytes(frames * kFrameBytes, '\0');
    std::size_t filled = 0;
    // Repeats short reads until the buffer is full. A read of zero bytes means the file ended.
    while (filled < bytes.size()) {
        const std::size_t got = reader.read(std::span<char>(bytes.data() + filled, bytes.size() - filled));
        if (got == 0) break;
        filled += got;
    }
    // A file that held fewer bytes than its size promised fails here.
    if (filled != bytes.size()) {
        throw PocketTTSError::processingFailed("Voice file " + file.filename().string() +
                                               " ended after " + std::to_string(filled) + " bytes");
    }
    std::vector<float> prompt(values);
    // bytes.size() is exactly values × 4, because values is a whole number of frames, so the copy
    // fills prompt with nothing left over.
    std::memcpy(prompt.data(), bytes.data(), bytes.size());
    clonerLogger().info("Loaded voice from " + file.filename().string() + ": " +
                        std::to_string(frames) + " frames (" + kilobytes(size) + ")");
    return PocketTtsVoiceData{std::move(prompt), static_cast<std::int64_t>(frames), std::nullopt};
}

}  // namespace sonaveil::PocketTtsVoiceCloner
