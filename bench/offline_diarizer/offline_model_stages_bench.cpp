// The offline diarizer's two model stages over ten minutes of 16 kHz audio: segmentation of
// overlapping 10 s windows in batches of 32 on one thread, handing each chunk through the channel
// to the embedding stage (windows, filter bank batches, masks, embeddings, PLDA groups) on
// another. The four models answer with prepared arrays and do no work of their own, so the time
// is our windowing, decoding, masks and model dispatch. Prints the audio duration over the median
// time taken; the goal is at least 500 times real time.
//
// A warm-up run precedes the rounds; the median round counts.
//
// Usage: offline_model_stages_bench [seconds of audio, default 600] [rounds, default 7]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include "StubModels.hpp"
#include "ml/CallableModel.hpp"
#include "sonaveil/diarization/offline/OfflineEmbeddingExtractor.hpp"
#include "sonaveil/diarization/offline/OfflineSegmentationProcessor.hpp"
#include "sonaveil/foundation/ArrayAudioSampleSource.hpp"

using namespace sonaveil;
using platform::ml::CallableModel;
using platform::ml::FeatureDescription;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

using offline_bench::answering;
using offline_bench::kClasses;
using offline_bench::kFrames;
using offline_bench::segmentationScores;

struct Result {
    std::int64_t chunks = 0;
    std::size_t embeddings = 0;
};

Result runOnce(const AudioSampleSource& source, const Model& segmentation,
               const OfflineEmbeddingExtractor& extractor, const OfflineDiarizerConfig& config) {
    Channel<SegmentationChunk> chunks;
    auto segmented = std::async(std::launch::async, [&] {
        try {
            auto out = OfflineSegmentationProcessor().segment(
                source, segmentation, config.segmentation,
                [&](const SegmentationChunk& chunk) { return !chunks.send(chunk); });
            chunks.finish();
            return out.numChunks;
        } catch (...) {
            chunks.fail(std::current_exception());
            throw;
        }
    });
    const auto embeddings = extractor.extractEmbeddings(source, chunks);
    return {segmented.get(), embeddings.size()};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 600.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    if (!(seconds >= 1.0) || seconds > 36000.0 || rounds < 1) {
        std::fprintf(stderr, "usage: offline_model_stages_bench [seconds 1..36000] [rounds >= 1]\n");
        return 2;
    }
    const OfflineDiarizerConfig config;
    const auto rate = static_cast<std::size_t>(config.segmentation.sampleRate);
    std::vector<float> samples(static_cast<std::size_t>(seconds * static_cast<double>(rate)));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.1f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    }
    const ArrayAudioSampleSource source(std::move(samples));

    const auto segmentation = answering({FeatureDescription::multiArray("audio", {})},
                                        {{"segments", segmentationScores()}});
    const auto fbank = answering({FeatureDescription::multiArray("audio", {1, 1, 160000})},
                                 {{"fbank_features", MultiArray({1, 80, 998}, MultiArrayDataType::float32)}});
    MultiArray embedding({1, 256}, MultiArrayDataType::float32);
    for (std::int64_t j = 0; j < 256; ++j) embedding.setValue(j, 0.01 * static_cast<double>(j));
    const auto embedder = answering({FeatureDescription::multiArray("fbank_features", {}),
                                     FeatureDescription::multiArray("weights", {1, kFrames})},
                                    {{"embedding", embedding}});
    const auto plda = answering({FeatureDescription::multiArray("embeddings", {})},
                                {{"rho", MultiArray({32, 128}, MultiArrayDataType::float32)}});
    const OfflineEmbeddingExtractor extractor(fbank, embedder, PLDATransform(plda, {}), config);

    const Result check = runOnce(source, *segmentation, extractor, config);  // warm-up
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const Result result = runOnce(source, *segmentation, extractor, config);
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (result.chunks != check.chunks || result.embeddings != check.embeddings) {
            std::fprintf(stderr, "rounds disagree\n");
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("%.0f s of audio, %lld windows, %zu embeddings\n", seconds,
                static_cast<long long>(check.chunks), check.embeddings);
    std::printf("segmentation + embedding stages: median %.1f ms over %d rounds\n", median * 1e3,
                rounds);
    std::printf("speed: %.0fx real time (goal: at least 500x)\n", seconds / median);
    return 0;
}
