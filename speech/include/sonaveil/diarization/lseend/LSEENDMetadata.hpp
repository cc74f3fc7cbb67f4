#pragma once
// The LS-EEND model's own configuration, stored as JSON under "config" in the model's
// creator-defined metadata. Keys may be written in snake case or camel case.
#include <cstdint>
#include <string>
#include <string_view>

namespace sonaveil {

struct LSEENDMetadata {
    std::int64_t chunkSize = 0;  // output frames per prediction step
    float frameDurationSeconds = 0;
    std::int64_t maxSpeakers = 0;  // speaker columns of the probability output
    std::int64_t sampleRate = 0;
    std::int64_t maxNspks = 0;  // decoder speaker slots
    std::int64_t hopLength = 0;
    std::int64_t winLength = 0;
    std::int64_t nMels = 0;
    std::int64_t contextSize = 0;  // mel frames of context around each chunk
    std::int64_t subsampling = 0;  // mel frames per output frame
    std::int64_t convDelay = 0;    // look-ahead in output frames
    std::int64_t nUnits = 0;
    std::int64_t nHeads = 0;
    std::int64_t encNLayers = 0;
    std::int64_t decNLayers = 0;
    std::int64_t convKernelSize = 0;

    std::int64_t headDim() const noexcept { return nHeads == 0 ? 0 : nUnits / nHeads; }
    // Input mel frames per chunk.
    std::int64_t melFrames() const noexcept {
        return (chunkSize - 1) * subsampling + 2 * contextSize + 1;
    }
    // The smallest power of two at least winLength (0 for a winLength of 0 or less).
    std::int64_t nFFT() const noexcept;

    // Every field is required. Throws DecodingError naming the key for malformed JSON, a
    // missing field or a value of the wrong type.
    static LSEENDMetadata decode(std::string_view json);
    // The camel-case keys in field order.
    std::string encode() const;

    // Every size positive (convDelay and contextSize may be 0), nUnits a multiple of nHeads,
    // windows at least as long as their step (2 * contextSize + 1 >= subsampling, hopLength
    // at most the FFT size), a finite positive frame duration, window and tensor sizes that
    // fit 64-bit arithmetic and state tensors below 1 GiB together.
    // Throws LSEENDError::initializationFailed naming the field.
    void validate() const;

    friend bool operator==(const LSEENDMetadata&, const LSEENDMetadata&) = default;
};

}  // namespace sonaveil
