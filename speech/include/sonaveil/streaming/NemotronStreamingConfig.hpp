#pragma once
// Sizes and shapes of one Nemotron model folder, read from its "metadata.json".
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace sonaveil {

struct NemotronStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 112;
    std::int64_t chunkMs = 1120;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 121;
    std::int64_t vocabSize = 1024;
    std::int64_t blankIdx = 1024;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};

    std::int64_t samplesPerChunk() const noexcept { return chunkMelFrames * 160; }

    // Keys that are missing or of another type keep their defaults. Throws the file's read
    // error (std::system_error, also for a folder, FIFO or device), the JSON parser's error,
    // ASRError processingFailed "Invalid metadata.json format" for a top level that is not an
    // object, and ASRError processingFailed naming the key for a size that is not positive and
    // bounded, or a mel cache longer than the encoder input.
    static NemotronStreamingConfig load(const std::filesystem::path& url);
    static NemotronStreamingConfig parse(std::string_view json);

    bool operator==(const NemotronStreamingConfig&) const = default;
};

}  // namespace sonaveil
