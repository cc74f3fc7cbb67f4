// Ten minutes of audio streamed into a Sortformer diarizer in 160 ms blocks (process after each
// block, then finalizeSession), against the same audio through processComplete. The model does
// no work (zero outputs of the right sizes), so what is compared is the diarizer's own cost:
// feature extraction, chunking, the model call's bookkeeping, the state update and the
// timeline. Prints both real-time factors and the ratio of their times; the goal is streaming
// within 2x of the whole-recording path.
//
// Each round runs both sides in alternating order after a warm-up; the median round counts.
//
// Usage: sortformer_streaming_bench [minutes of audio, default 10] [rounds, default 5]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "BenchAudio.hpp"
#include "ml/CallableModel.hpp"
#include "sonaveil/diarization/sortformer/SortformerDiarizer.hpp"

using namespace sonaveil;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

namespace {

platform::ml::FeatureDescription feature(const std::string& name, const Shape& shape,
                                         MultiArrayDataType type) {
    return platform::ml::FeatureDescription::multiArray(name, shape, type);
}

std::shared_ptr<platform::ml::Model> idleModel(const SortformerConfig& c) {
    using T = MultiArrayDataType;
    const std::int64_t chunkFrames = c.chunkMelFrames() / SortformerConfig::subsamplingFactor;
    const std::int64_t frames = c.spkcacheLen() + c.fifoLen() + chunkFrames;
    platform::ml::ModelDescription d;
    d.inputDescriptions = {
        feature("chunk", {1, c.chunkMelFrames(), SortformerConfig::melFeatures}, T::float32),
        feature("chunk_lengths", {1}, T::int32),
        feature("spkcache", {1, c.spkcacheLen(), SortformerConfig::preEncoderDims}, T::float32),
        feature("spkcache_lengths", {1}, T::int32),
        feature("fifo", {1, c.fifoLen(), SortformerConfig::preEncoderDims}, T::float32),
        feature("fifo_lengths", {1}, T::int32)};
    d.outputDescriptions = {
        feature("speaker_preds_out", {1, frames, SortformerConfig::numSpeakers}, T::float32),
        feature("chunk_pre_encoder_lengths_out", {1}, T::int32),
        feature("chunk_pre_encoder_embs_out", {1, chunkFrames, SortformerConfig::preEncoderDims},
                T::float32)};
    const MultiArray preds({1, frames, SortformerConfig::numSpeakers}, T::float32);
    const MultiArray embs({1, chunkFrames, SortformerConfig::preEncoderDims}, T::float32);
    return platform::ml::CallableModel::make(
        d, [=](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
            const auto length = in.featureValue("chunk_lengths")->multiArrayValue()->value(0);
            MultiArray frameCount({1}, T::int32);
            frameCount.setValue(0, std::ceil(length / 8.0));
            return platform::ml::Model::Features{{"speaker_preds_out", preds},
                                                 {"chunk_pre_encoder_lengths_out", frameCount},
                                                 {"chunk_pre_encoder_embs_out", embs}};
        });
}

using bench_support::median;
using bench_support::secondsSince;
using bench_support::speechLikeAudio;

std::int64_t runStreaming(SortformerDiarizer& diarizer, const std::vector<float>& audio) {
    diarizer.reset();
    const std::size_t block = 2560;  // 160 ms
    for (std::size_t at = 0; at < audio.size(); at += block) {
        diarizer.process(std::span(audio).subspan(at, std::min(block, audio.size() - at)),
                         std::nullopt);
    }
    diarizer.finalizeSession();
    return diarizer.numFramesProcessed();
}

std::int64_t runWhole(SortformerDiarizer& diarizer, const std::vector<float>& audio) {
    diarizer.processComplete(audio, std::nullopt, false, true, {});
    return diarizer.numFramesProcessed();
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const auto audio = speechLikeAudio(static_cast<std::size_t>(minutes * 60 * 16000));
    const double audioSeconds = static_cast<double>(audio.size()) / 16000.0;
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    SortformerDiarizer diarizer(config);
    diarizer.initialize(SortformerModels(config, idleModel(config), 0.0));

    // Warm-up: both sides once; both must cover the same frames.
    const std::int64_t streamedFrames = runStreaming(diarizer, audio);
    const std::int64_t wholeFrames = runWhole(diarizer, audio);
    if (streamedFrames != wholeFrames) {
        std::fprintf(stderr, "frame counts differ: streamed %lld, whole %lld\n",
                     static_cast<long long>(streamedFrames), static_cast<long long>(wholeFrames));
        return 1;
    }

    std::vector<double> streaming;
    std::vector<double> whole;
    for (int r = 0; r < rounds; ++r) {
        for (int side = 0; side < 2; ++side) {
            const bool streamFirst = r % 2 == 0;
            const auto start = std::chrono::steady_clock::now();
            if ((side == 0) == streamFirst) {
                runStreaming(diarizer, audio);
                streaming.push_back(secondsSince(start));
            } else {
                runWhole(diarizer, audio);
                whole.push_back(secondsSince(start));
            }
        }
    }
    const double s = median(streaming);
    const double w = median(whole);
    std::printf("audio: %.0f s, %lld model frames, %d rounds (median)\n", audioSeconds,
                static_cast<long long>(wholeFrames), rounds);
    std::printf("streaming (160 ms blocks): %.3f s, real-time factor %.5f\n", s, s / audioSeconds);
    std::printf("whole recording:           %.3f s, real-time factor %.5f\n", w, w / audioSeconds);
    std::printf("ratio streaming / whole: %.2fx (goal: at most 2x)\n", s / w);
    return 0;
}
