#pragma once
// A synthetic recording with planted speakers for the offline clustering and reconstruction:
// the segmentation of overlapping windows (one local speaker slot per speaker heard in a window,
// in order of appearance) and one timed embedding per (window, local speaker), drawn from the
// planted speaker's direction and PLDA pattern.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "diarization/offline/OfflineTestSupport.hpp"
#include "sonaveil/diarization/offline/SegmentationOutput.hpp"
#include "sonaveil/diarization/offline/TimedEmbedding.hpp"

namespace sonaveil::testing {

struct PlantedRecording {
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> embeddings;
    double durationSeconds = 0.0;
};

// speakerAt(seconds) gives the planted speaker at that time, or -1 for silence.
inline PlantedRecording plantRecording(std::size_t chunks, double stepSeconds,
                                       double windowSeconds, std::size_t framesPerChunk,
                                       const std::function<int(double)>& speakerAt) {
    constexpr std::size_t localSpeakers = 3;
    const double frameDuration = windowSeconds / static_cast<double>(framesPerChunk);
    PlantedRecording out;
    auto& seg = out.segmentation;
    seg.numChunks = static_cast<std::int64_t>(chunks);
    seg.numFrames = static_cast<std::int64_t>(framesPerChunk);
    seg.numSpeakers = localSpeakers;
    seg.frameDuration = frameDuration;
    for (std::size_t c = 0; c < chunks; ++c) {
        const double offset = static_cast<double>(c) * stepSeconds;
        seg.chunkOffsets.push_back(offset);
        std::vector<std::vector<float>> frames(framesPerChunk,
                                               std::vector<float>(localSpeakers, 0.0f));
        std::vector<int> heard;  // planted speaker of each local slot
        for (std::size_t t = 0; t < framesPerChunk; ++t) {
            const int planted = speakerAt(offset + (static_cast<double>(t) + 0.5) * frameDuration);
            if (planted < 0) continue;
            auto slot = std::find(heard.begin(), heard.end(), planted);
            if (slot == heard.end()) {
                if (heard.size() == localSpeakers) continue;
                slot = heard.insert(heard.end(), planted);
            }
            frames[t][static_cast<std::size_t>(slot - heard.begin())] = 1.0f;
        }
        for (std::size_t s = 0; s < heard.size(); ++s) {
            TimedEmbedding e;
            e.chunkIndex = static_cast<std::int64_t>(c);
            e.speakerIndex = static_cast<std::int64_t>(s);
            std::int64_t first = -1, last = 0;
            for (std::size_t t = 0; t < framesPerChunk; ++t) {
                e.frameWeights.push_back(frames[t][s]);
                if (frames[t][s] > 0.001f) {
                    if (first < 0) first = static_cast<std::int64_t>(t);
                    last = static_cast<std::int64_t>(t);
                }
            }
            e.startFrame = std::max<std::int64_t>(first, 0);
            e.endFrame = last;
            e.startTime = offset + static_cast<double>(e.startFrame) * frameDuration;
            e.endTime = offset + static_cast<double>(e.endFrame + 1) * frameDuration;
            const auto planted = static_cast<std::size_t>(heard[s]);
            e.embedding256 = speakerEmbedding(planted, c * localSpeakers + s);
            e.rho128 = speakerRho(planted, c * localSpeakers + s);
            out.embeddings.push_back(std::move(e));
        }
        seg.speakerWeights.push_back(std::move(frames));
        seg.logProbs.emplace_back();
    }
    out.durationSeconds = static_cast<double>(chunks - 1) * stepSeconds + windowSeconds;
    return out;
}

}  // namespace sonaveil::testing
