/*
 * Helpers for streaming recognisers: resampling audio onto a sample vector, clearing token
 * accumulators, flushing a last chunk and decoding token ids.
 */
#include "sonaveil/streaming/StreamingAsrUtils.hpp"

namespace sonaveil {

void StreamingAsrUtils::appendAudio(const platform::audiofile::PcmBuffer& buffer,
                                    const AudioConverter& converter, std::vector<float>& to) {
    const std::vector<float> samples = converter.resampleBuffer(buffer);
    to.insert(to.end(), samples.begin(), samples.end());
}

void StreamingAsrUtils::resetAccumulators(std::vector<int>& tokenIds,
                                          std::vector<std::int64_t>& timestamps,
                                          int& processedChunks) {
    tokenIds.clear();
    timestamps.clear();
    processedChunks = 0;
}

bool StreamingAsrUtils::flushRemaining(std::vector<float>& buffer, std::size_t chunkSamples,
                                       const std::function<void(std::span<const float>)>& process) {
    // Nothing buffered means process is not called and false is returned.
    if (buffer.empty()) return false;
    // A short remainder is zero-padded to exactly chunkSamples. A longer buffer passes only its
    // first chunkSamples to process, and the clear below drops the rest with it.
    if (buffer.size() < chunkSamples) buffer.resize(chunkSamples, 0.0f);
    process(std::span<const float>(buffer.data(), chunkSamples));
    buffer.clear();
    return true;
}

std::string StreamingAsrUtils::decodeTokens(const std::vector<int>& ids,
                                            const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

}  // namespace sonaveil
