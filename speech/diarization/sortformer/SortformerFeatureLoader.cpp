/*
 * Cuts the mel features of a whole recording into the overlapping chunks the streaming Sortformer
 * model takes. The constructor computes every frame at once and turns the config's left context,
 * chunk length and right context from encoder frames into mel frames through the subsampling
 * factor. next() returns full chunks in order and advances the shared startFeat cursor; tail()
 * then takes the frames left after that cursor, with no right context.
 */
#include "sonaveil/diarization/sortformer/SortformerFeatureLoader.hpp"

#include <algorithm>

#include "sonaveil/foundation/AudioMelSpectrogram.hpp"

namespace sonaveil {

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config,
                                                 std::span<const float> audio)
    : lc(SortformerConfig::subsamplingFactor * config.chunkLeftContext()),
      rc(SortformerConfig::subsamplingFactor * config.chunkRightContext()),
      chunkLen(SortformerConfig::subsamplingFactor * config.chunkLen()) {
    {
        AudioMelSpectrogram mel;
        auto result = mel.computeFlatTransposed(audio, AudioMelSpectrogram::PaddingMode::center,
                                                std::nullopt, 0.0f);
        featLength = static_cast<std::int64_t>(result.frameCount);
        featSeqLength = static_cast<std::int64_t>(result.paddedFrameCount);
        featSeq = std::move(result.mel);
        // An empty recording has no frames; its placeholder row is not a frame.
        if (featLength == 0) featSeqLength = 0;
    }
    // Counts only the chunks whose right context fits. For example, with chunkLen 48, rc 8 and 120
    // frames, (120 − 8) / 48 = 2.
    numChunks = chunkLen > 0 ? std::max<std::int64_t>(0, (featLength - rc) / chunkLen) : 0;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= endFeat) return std::nullopt;
    if (featLength < endFeat + rc) return std::nullopt;
    // The left context is cut short at the start of the recording. With lc 8 and chunkLen 48, the
    // first chunk spans frames 0–56 with offset 0, and the second spans frames 40–104 with offset
    // 8.
    const std::int64_t u = std::min(lc, startFeat);
    const std::int64_t first = startFeat - u;
    Chunk chunk;
    chunk.chunkFeatures.assign(featSeq.begin() + first * melFeatures,
                               featSeq.begin() + (endFeat + rc) * melFeatures);
    chunk.chunkLength =
        std::max<std::int64_t>(0, std::min(endFeat + rc - first, featSeqLength - startFeat + u));
    chunk.leftOffset = u;
    chunk.rightOffset = rc;
    startFeat = endFeat;
    return chunk;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::tail() {
    // After a whole chunk its right context already covers the next rc frames.
    const std::int64_t covered = startFeat > 0 ? rc : 0;
    // Continuing the trace with 120 frames, after two chunks startFeat is 96, and 24 > 8, so the
    // tail spans frames 88–120 with leftOffset 8.
    if (featLength - startFeat <= covered) return std::nullopt;
    const std::int64_t u = std::min(lc, startFeat);
    const std::int64_t first = startFeat - u;
    Chunk chunk;
    chunk.chunkFeatures.assign(featSeq.begin() + first * melFeatures,
                               featSeq.begin() + featLength * melFeatures);
    chunk.chunkLength = featLength - first;
    chunk.leftOffset = u;
    chunk.rightOffset = 0;
    startFeat = endFeat = featLength;
    return chunk;
}

}  // namespace sonaveil
