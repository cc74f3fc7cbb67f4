#include "sonaveil/diarization/sortformer/SortformerFeatureStream.hpp"

#include <algorithm>

namespace sonaveil {

namespace {
constexpr std::int64_t mels = SortformerConfig::melFeatures;
constexpr std::int64_t hop = SortformerConfig::melStride;
constexpr std::int64_t window = SortformerConfig::melWindow;
}  // namespace

SortformerFeatureStream::SortformerFeatureStream(const SortformerConfig& config)
    : left_(config.chunkLeftContext() * SortformerConfig::subsamplingFactor),
      core_(config.chunkLen() * SortformerConfig::subsamplingFactor),
      right_(config.chunkRightContext() * SortformerConfig::subsamplingFactor) {
    reserveFeatures();
}

void SortformerFeatureStream::reserveFeatures() {
    featureBuffer_.reserve(static_cast<std::size_t>((left_ + core_ + right_ + core_) * mels));
}

void SortformerFeatureStream::reset() {
    audioBuffer_.clear();
    featureBuffer_.clear();
    lastAudioSample_ = 0.0f;
    startFeat_ = 0;
    framesComputed_ = 0;
    reserveFeatures();
}

void SortformerFeatureStream::append(std::span<const float> samples) {
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void SortformerFeatureStream::extractForNextChunk() {
    extractFeatures(startFeat_ + core_ + right_);
}

// Frames lie on one grid for the whole stream: frame k is centred on stream sample 160 k, as when
// the recording is framed in one piece. The buffer starts `history` frames before the next
// frame so that the next call sees the real samples to the left of it rather than padding;
// only frames whose window lies wholly inside the buffer are taken until the stream ends.
void SortformerFeatureStream::extractFeatures(std::int64_t target) {
    const auto buffered = static_cast<std::int64_t>(audioBuffer_.size());
    if (buffered < window) return;
    const std::int64_t missing = target - featureFrameCount();
    if (missing <= 0) return;
    const std::int64_t history = std::min<std::int64_t>(framesComputed_, historyFrames);
    const std::int64_t complete = (buffered - window / 2) / hop + 1;
    if (complete - history < missing) return;
    appendFrames(complete, history);
}

void SortformerFeatureStream::appendFrames(std::int64_t frames, std::int64_t history) {
    auto result = melSpectrogram_.computeFlatTransposed(
        audioBuffer_, AudioMelSpectrogram::PaddingMode::center, frames, lastAudioSample_);
    const auto computed = static_cast<std::int64_t>(result.frameCount);
    if (computed <= history) return;
    featureBuffer_.insert(featureBuffer_.end(), result.mel.begin() + history * mels,
                          result.mel.begin() + computed * mels);
    framesComputed_ += computed - history;
    // Keep the samples from `historyFrames` hops before the next frame's centre.
    const std::int64_t consumed = std::clamp<std::int64_t>(
        (computed - std::min<std::int64_t>(framesComputed_, historyFrames)) * hop, 0,
        static_cast<std::int64_t>(audioBuffer_.size()));
    if (consumed > 0) {
        lastAudioSample_ = audioBuffer_[static_cast<std::size_t>(consumed - 1)];
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + consumed);
    }
}

std::optional<SortformerFeatureStream::Chunk> SortformerFeatureStream::nextStreamingChunk() {
    const std::int64_t available = featureFrameCount();
    const std::int64_t end = std::min(available, startFeat_ + core_);
    if (startFeat_ >= end) return std::nullopt;
    if (available < end + right_) return std::nullopt;
    const std::int64_t used = std::min(startFeat_, left_);
    const std::int64_t first = startFeat_ - used;
    Chunk chunk;
    chunk.features.assign(featureBuffer_.begin() + first * mels,
                          featureBuffer_.begin() + (end + right_) * mels);
    chunk.length = end + right_ - first;
    chunk.leftContext = used;
    chunk.rightContext = right_;
    startFeat_ = end;
    const std::int64_t drop = end - left_;
    if (drop > 0) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * mels);
        startFeat_ -= drop;
    }
    return chunk;
}

void SortformerFeatureStream::flushAudio() {
    if (audioBuffer_.empty()) return;
    // The stream has ended: the last frames reach into the zero padding after it, as the
    // frames of a whole recording do.
    const auto buffered = static_cast<std::int64_t>(audioBuffer_.size());
    const std::int64_t frames = (buffered + 2 * (melSpectrogram_.nFFT() / 2) - window) / hop + 1;
    appendFrames(frames, std::min<std::int64_t>(framesComputed_, historyFrames));
    audioBuffer_.clear();
}

std::optional<SortformerFeatureStream::Chunk> SortformerFeatureStream::takeTail(bool afterChunk) {
    const std::int64_t available = featureFrameCount();
    // After a whole chunk its right context already covers the next frames.
    const std::int64_t covered = afterChunk ? right_ : 0;
    if (available - startFeat_ <= covered) return std::nullopt;
    const std::int64_t used = std::min(startFeat_, left_);
    const std::int64_t first = startFeat_ - used;
    Chunk chunk;
    chunk.features.assign(featureBuffer_.begin() + first * mels, featureBuffer_.end());
    chunk.length = available - first;
    chunk.leftContext = used;
    chunk.rightContext = 0;
    featureBuffer_.clear();
    startFeat_ = 0;
    return chunk;
}

}  // namespace sonaveil
