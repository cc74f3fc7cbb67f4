#pragma once
// Stateless helpers for recognisers that buffer samples and decode token ids.
#include <audiofile/PcmBuffer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sonaveil/foundation/AudioConverter.hpp"
#include "sonaveil/streaming/Tokenizer.hpp"

namespace sonaveil {

struct StreamingAsrUtils {
    // Converts the buffer and appends its samples; nothing is appended when conversion fails.
    static void appendAudio(const platform::audiofile::PcmBuffer& buffer,
                            const AudioConverter& converter, std::vector<float>& to);
    static void resetAccumulators(std::vector<int>& tokenIds, std::vector<std::int64_t>& timestamps,
                                  int& processedChunks);
    // False for an empty buffer. Otherwise pads it with zeros up to chunkSamples, hands its
    // first chunkSamples samples to process, empties it and returns true. When process throws,
    // the buffer stays padded and is not emptied.
    static bool flushRemaining(std::vector<float>& buffer, std::size_t chunkSamples,
                               const std::function<void(std::span<const float>)>& process);
    static std::string decodeTokens(const std::vector<int>& ids, const Tokenizer& tokenizer);
};

}  // namespace sonaveil
