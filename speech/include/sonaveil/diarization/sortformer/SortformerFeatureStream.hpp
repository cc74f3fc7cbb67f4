#pragma once
// The streaming front end of the Sortformer diarizer: samples are buffered, turned into log-mel
// frames (128 bands every 10 ms) when the next chunk needs them, and the frames are handed out
// as model chunks with their left and right context. Not thread-safe: the diarizer uses it
// under its own lock.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sonaveil/diarization/sortformer/SortformerConfig.hpp"
#include "sonaveil/foundation/AudioMelSpectrogram.hpp"

namespace sonaveil {

class SortformerFeatureStream {
  public:
    struct Chunk {
        std::vector<float> features;    // frame-major
        std::int64_t length = 0;        // mel frames
        std::int64_t leftContext = 0;   // mel frames of left context used
        std::int64_t rightContext = 0;  // mel frames of right context
    };

    explicit SortformerFeatureStream(const SortformerConfig& config);

    // Empties both buffers (keeping their capacity) and starts a new stream.
    void reset();
    void append(std::span<const float> samples);
    // Makes the feature buffer hold at least `target` frames when the buffered audio allows.
    void extractFeatures(std::int64_t target);
    // Extracts what the next chunk needs (startFeat + core + right context).
    void extractForNextChunk();
    // The next whole chunk (core and whole right context); absent until one is complete.
    std::optional<Chunk> nextStreamingChunk();
    // At the end of a stream: frames the rest of the buffered audio, the last frames reaching
    // into zero padding after it.
    void flushAudio();
    // At the end of a stream, after every whole chunk: the frames no whole chunk covers, as one
    // last chunk without right context. afterChunk tells whether a whole chunk was handed out
    // since the last reset (its right context covers the first frames after its core).
    std::optional<Chunk> takeTail(bool afterChunk);

    const std::vector<float>& audioBuffer() const noexcept { return audioBuffer_; }
    const std::vector<float>& featureBuffer() const noexcept { return featureBuffer_; }
    std::int64_t featureFrameCount() const noexcept {
        return static_cast<std::int64_t>(featureBuffer_.size()) / SortformerConfig::melFeatures;
    }
    float lastAudioSample() const noexcept { return lastAudioSample_; }
    std::int64_t startFeat() const noexcept { return startFeat_; }
    bool isEmpty() const noexcept { return audioBuffer_.empty() && featureBuffer_.empty(); }

  private:
    // Frames kept in the buffer before the next one: enough samples for a window's left half.
    static constexpr std::int64_t historyFrames = 2;

    void reserveFeatures();
    // Computes `frames` frames of the buffer and keeps those after the first `history`.
    void appendFrames(std::int64_t frames, std::int64_t history);

    std::int64_t left_;   // left context, mel frames
    std::int64_t core_;   // core, mel frames
    std::int64_t right_;  // right context, mel frames
    AudioMelSpectrogram melSpectrogram_;
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0.0f;
    std::vector<float> featureBuffer_;
    std::int64_t startFeat_ = 0;
    std::int64_t framesComputed_ = 0;  // frames of the stream computed since the reset
};

}  // namespace sonaveil
