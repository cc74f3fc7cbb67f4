#pragma once
// Long synthetic recordings and managers for the chunked transcription tests.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asr/support/SyntheticParakeet.hpp"
#include "ml/CallableModel.hpp"
#include "sonaveil/asr/AsrManager.hpp"

namespace sonaveil::test {

inline constexpr int kChunkBlank = 8192;
inline constexpr int kFrameSamples = 1280;

// Token ids 1..90 at every `spacing` frames from `first` up to `last` (exclusive), so neighbouring
// tokens differ and a repeated id is more than a second away.
inline std::map<int, Frame> spacedTokens(int first, int last, int spacing) {
    std::map<int, Frame> tokens;
    int n = 0;
    for (int f = first; f < last; f += spacing, ++n)
        tokens[f] = Frame{1 + n % 90, 1, 0.5f + 0.01f * static_cast<float>(n % 40), {}, {}};
    return tokens;
}

// Tokens past the end of the recording are left out.
inline std::vector<float> chunkRecording(std::size_t samples, std::map<int, Frame> tokens) {
    const int frames = static_cast<int>((samples + kFrameSamples - 1) / kFrameSamples);
    tokens.erase(tokens.lower_bound(frames), tokens.end());
    return recording(blankFrames(frames, kChunkBlank, tokens), samples);
}

// "id@start-end" per token, readable in a failure message.
inline std::vector<std::string> timingsText(const ASRResult& result) {
    std::vector<std::string> out;
    if (!result.tokenTimings) return out;
    for (const auto& t : *result.tokenTimings) {
        out.push_back(std::to_string(t.tokenId) + "@" + std::to_string(t.startTime) + "-" +
                      std::to_string(t.endTime) + ":" + std::to_string(t.confidence));
    }
    return out;
}

inline ASRConfig chunkConfig(int workers, bool melChunkContext = true, bool dualDecode = false,
                             TdtConfig tdt = {}) {
    return ASRConfig(16000, std::move(tdt), 1024, workers, false, 480000, melChunkContext,
                     dualDecode);
}

// What one preprocessor call was given: the first frame read (from the frame index every
// synthetic recording carries), the valid length and the padded length.
struct ChunkRead {
    int firstFrame = 0;
    int validLength = 0;
    std::int64_t paddedLength = 0;
    bool operator==(const ChunkRead&) const = default;
};

struct ChunkReads {
    std::mutex mutex;
    std::vector<ChunkRead> reads;
    // Called before each chunk's preprocessing with its read; may wait or stop.
    std::function<void(const ChunkRead&)> hook;

    std::vector<ChunkRead> sorted() {
        std::lock_guard lock(mutex);
        auto out = reads;
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.firstFrame < b.firstFrame; });
        return out;
    }
};

inline std::shared_ptr<platform::ml::Model> recordingPreprocessor(
    std::shared_ptr<ChunkReads> reads, std::shared_ptr<platform::ml::Model> inner = nullptr) {
    if (!inner) inner = makePreprocessor();
    return platform::ml::CallableModel::make(
        inner->modelDescription(),
        [inner, reads](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
            const auto audio = *in.featureValue("audio_signal")->multiArrayValue();
            ChunkRead read{
                static_cast<int>(audio.value(3)),
                static_cast<int>(in.featureValue("audio_length")->multiArrayValue()->value(0)),
                audio.count()};
            std::function<void(const ChunkRead&)> hook;
            {
                std::lock_guard lock(reads->mutex);
                reads->reads.push_back(read);
                hook = reads->hook;
            }
            if (hook) hook(read);
            auto out = inner->prediction(in);
            platform::ml::Model::Features features;
            for (const auto& name : out->featureNames())
                features.emplace(name, *out->featureValue(name));
            return features;
        });
}

inline AsrModels chunkModels(std::shared_ptr<platform::ml::Model> preprocessor = nullptr,
                             int windowFrames = 188) {
    if (!preprocessor) preprocessor = makePreprocessor(windowFrames);
    // Each token once, as a real joint answers once the decoder has seen it.
    return AsrModels(makeEncoder(1024, windowFrames), std::move(preprocessor), makeDecoder(),
                     makeJoint(1024, 0, nullptr, kChunkBlank), nullptr, {}, {},
                     AsrModelVersion::v3);
}

// The recording decoded as one window by models as long as the recording itself.
inline ASRResult onePass(const std::vector<float>& samples) {
    const int frames = static_cast<int>((samples.size() + kFrameSamples - 1) / kFrameSamples);
    TdtConfig unlimited;
    unlimited.maxTokensPerChunk = 1 << 30;
    AsrManager manager(chunkConfig(1, true, false, unlimited), chunkModels(nullptr, frames));
    std::vector<float> window = samples;
    window.resize(static_cast<std::size_t>(frames) * kFrameSamples, 0.0f);
    TdtDecoderState state;
    const auto [h, length] =
        manager.runChunkInference(window, static_cast<int>(samples.size()), std::nullopt, state, 0,
                                  true, 0, std::nullopt, std::nullopt, std::nullopt);
    (void)length;
    return manager.resultFromTokens(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations,
                                    static_cast<double>(samples.size()) / 16000.0, 0.0);
}

}  // namespace sonaveil::test
