/*
 * Declares the three window sizes of the end-of-utterance models and lookups from each size to its
 * fixed sample, frame and subfolder constants.
 */
#pragma once
// Window constants of the Parakeet end-of-utterance model variants.
#include <array>
#include <string_view>

namespace sonaveil {

enum class StreamingChunkSize { ms160, ms320, ms1280 };

struct StreamingChunkConstants {
    int chunkSamples;
    int windowMs;
    int shiftSamples;
    int encoderFrames;
    int melFrames;
    int preCacheFrames;
    std::string_view subdirectory;
};

const std::array<StreamingChunkSize, 3>& allStreamingChunkSizes();
// The end-of-utterance recogniser keeps the returned reference as a member, so it must stay valid
// for the program's lifetime.
const StreamingChunkConstants& constants(StreamingChunkSize size) noexcept;

}  // namespace sonaveil
