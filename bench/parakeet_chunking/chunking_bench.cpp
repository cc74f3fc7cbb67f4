// Wall time of a chunked transcription of a 10-minute synthetic recording, decoded by one worker
// and by four; prints the speed-up (goal: at least 2.5x on 4 cores).
//
// The synthetic models follow the test rules (which token on which frame), and on top of that
// do real work that grows with the frames: the encoder runs its window through six dense
// 1024 -> 4096 -> 1024 layers as matrix products in BLAS (192 MB of weights, far out of any
// cache), and the joint projects every frame it is asked to decode through a dense matrix. So
// the time goes where a real model's goes, and the speed-up measures parallel decoding with
// real matrix products rather than the fixed cost around it.
//
// BLAS runs one thread per worker on both sides, so the speed-up is that of the decoding (the
// goal). Given "cores", the application's setting is timed as well: all physical cores in BLAS
// for a lone worker, one thread each for several.
//
//   parakeet_chunking_bench [rounds] [width] [layers] [cores]
//                                        (defaults: 5 rounds, width 384, 6 layers)
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "accel/BlasThreads.hpp"
#include "asr/support/ChunkTestSupport.hpp"
#include "system/System.hpp"

using namespace sonaveil;
using namespace sonaveil::test;
using platform::ml::CallableModel;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::ModelState;
using platform::ml::MultiArray;

namespace {

constexpr std::size_t kSamples = 10 * 60 * 16000;
// Encoder channels 0..3 carry the test rules; the projection fills the next `width` channels.
constexpr int kRuleChannels = 4;
constexpr int kHidden = 1024;
constexpr int kInner = 4096;

// A dense width x width matrix with fixed pseudo-random weights.
std::shared_ptr<const std::vector<float>> denseMatrix(int width, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> weight(-0.05f, 0.05f);
    auto m = std::make_shared<std::vector<float>>(static_cast<std::size_t>(width) * width);
    for (float& w : *m) w = weight(rng);
    return m;
}

// y = W x for one frame.
void project(const std::vector<float>& w, const float* x, float* y, int width) {
    for (int r = 0; r < width; ++r) {
        const float* row = &w[static_cast<std::size_t>(r) * width];
        float acc = 0.0f;
        for (int c = 0; c < width; ++c) acc += row[c] * x[c];
        y[r] = acc;
    }
}

// Whatever the joint computes reaches memory, so the work cannot be left out.
std::atomic<float> jointChecksum{0.0f};

// Pseudo-random weights of `rows` x `cols`, row-major.
std::shared_ptr<const std::vector<float>> denseWeights(int rows, int cols, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> weight(-0.03f, 0.03f);
    auto m = std::make_shared<std::vector<float>>(static_cast<std::size_t>(rows) * cols);
    for (float& w : *m) w = weight(rng);
    return m;
}

struct DenseLayer {
    std::shared_ptr<const std::vector<float>> up;    // kHidden x kInner
    std::shared_ptr<const std::vector<float>> down;  // kInner x kHidden
};

// x [frames, kHidden] through every layer: x = relu(x up) down, in place.
void runLayers(const std::vector<DenseLayer>& layers, std::vector<float>& x,
               std::vector<float>& inner, int frames) {
    for (const DenseLayer& layer : layers) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, frames, kInner, kHidden, 1.0f,
                    x.data(), kHidden, layer.up->data(), kInner, 0.0f, inner.data(), kInner);
        for (float& v : inner) v = std::max(v, 0.0f);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, frames, kHidden, kInner, 1.0f,
                    inner.data(), kInner, layer.down->data(), kHidden, 0.0f, x.data(), kHidden);
    }
}

std::shared_ptr<Model> projectingEncoder(int width, int layerCount, int windowFrames) {
    auto inner = makeEncoder(kHidden, windowFrames);
    auto layers = std::make_shared<std::vector<DenseLayer>>();
    for (int l = 0; l < layerCount; ++l) {
        layers->push_back({denseWeights(kHidden, kInner, 10 + 2 * static_cast<unsigned>(l)),
                           denseWeights(kInner, kHidden, 11 + 2 * static_cast<unsigned>(l))});
    }
    return CallableModel::make(
        inner->modelDescription(), [inner, layers, width](const FeatureProvider& in, ModelState*) {
            auto out = inner->prediction(in);
            Model::Features features;
            for (const auto& name : out->featureNames())
                features.emplace(name, *out->featureValue(name));
            // [1, hidden, T], hidden-major and dense: channel h of frame t is at h * T + t.
            const MultiArray encoder = *out->featureValue("encoder")->multiArrayValue();
            const auto frames = encoder.shape()[2];
            float* data = encoder.dataAs<float>();
            std::vector<float> x(static_cast<std::size_t>(frames) * kHidden);
            std::vector<float> hidden(static_cast<std::size_t>(frames) * kInner);
            for (std::int64_t t = 0; t < frames; ++t) {
                for (int c = 0; c < kHidden; ++c)
                    x[static_cast<std::size_t>(t * kHidden + c)] =
                        0.01f * data[(c % kRuleChannels) * frames + t];
            }
            runLayers(*layers, x, hidden, static_cast<int>(frames));
            for (std::int64_t t = 0; t < frames; ++t) {
                for (int c = 0; c < width; ++c)
                    data[(kRuleChannels + c) * frames + t] =
                        x[static_cast<std::size_t>(t * kHidden + c)];
            }
            return features;
        });
}

std::shared_ptr<Model> projectingJoint(int width) {
    auto inner = makeJoint(kHidden, 0, nullptr, kChunkBlank);
    auto w = denseMatrix(width, 2);
    return CallableModel::make(
        inner->modelDescription(), [inner, w, width](const FeatureProvider& in, ModelState*) {
            const MultiArray step = *in.featureValue("encoder_step")->multiArrayValue();
            std::vector<float> x(static_cast<std::size_t>(width));
            std::vector<float> y(static_cast<std::size_t>(width));
            for (int c = 0; c < width; ++c) {
                const std::int64_t index[3] = {0, kRuleChannels + c, 0};
                x[static_cast<std::size_t>(c)] = static_cast<float>(step.value(index));
            }
            project(*w, x.data(), y.data(), width);
            float sum = 0.0f;
            for (float v : y) sum += v;
            jointChecksum.store(sum, std::memory_order_relaxed);
            auto out = inner->prediction(in);
            Model::Features features;
            for (const auto& name : out->featureNames())
                features.emplace(name, *out->featureValue(name));
            return features;
        });
}

AsrModels projectingModels(int width, int layers) {
    return AsrModels(projectingEncoder(width, layers, 188), makePreprocessor(188), makeDecoder(),
                     projectingJoint(width), nullptr, {}, {}, AsrModelVersion::v3);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int width = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, kHidden - kRuleChannels) : 384;
    const int layers = argc > 3 ? std::clamp(std::atoi(argv[3]), 0, 24) : 6;
    const int frames = static_cast<int>(kSamples / kFrameSamples);
    const auto samples = chunkRecording(kSamples, spacedTokens(2, frames - 20, 6));
    const int cores = std::max(1, platform::system::physicalCoreCount());

    const AsrModels models = projectingModels(width, layers);
    AsrManager one(chunkConfig(1), models);
    AsrManager four(chunkConfig(4), models);
    std::size_t tokensOne = 0;
    std::size_t tokensFour = 0;
    auto run = [&](AsrManager& manager, std::size_t& tokens) {
        TdtDecoderState state;
        const auto start = std::chrono::steady_clock::now();
        const ASRResult result = manager.transcribe(samples, state);
        tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::printf("10-minute recording, projection width %d, %d dense layers in the encoder\n", width,
                layers);
    std::printf(
        "physical cores: %d, hardware threads: %u; median of %d rounds, sides "
        "alternated\n",
        cores, std::thread::hardware_concurrency(), rounds);
    // BLAS's count with no worker split: one thread, then (when asked) all physical cores.
    std::vector<int> settings{1};
    if (argc > 4 && std::string_view(argv[4]) == "cores") settings.push_back(cores);
    for (const int blasBase : settings) {
        platform::accel::setBlasThreads(blasBase);
        run(one, tokensOne);  // warm-up: caches, thread start, page faults of first use
        run(four, tokensFour);
        std::vector<double> oneSeconds;
        std::vector<double> fourSeconds;
        for (int r = 0; r < rounds; ++r) {
            if (r % 2 == 0) {
                oneSeconds.push_back(run(one, tokensOne));
                fourSeconds.push_back(run(four, tokensFour));
            } else {
                fourSeconds.push_back(run(four, tokensFour));
                oneSeconds.push_back(run(one, tokensOne));
            }
        }
        const double o = median(oneSeconds);
        const double f = median(fourSeconds);
        std::printf("BLAS threads: %d for one worker, %d for each of four\n", blasBase,
                    std::min(blasBase, platform::accel::BlasThreadLimit::forWorkers(4)));
        std::printf("  %zu tokens (%zu with four workers)\n", tokensOne, tokensFour);
        std::printf("  1 worker:  %.3f s (%.0fx real time)\n", o, 600.0 / o);
        std::printf("  4 workers: %.3f s (%.0fx real time)\n", f, 600.0 / f);
        if (blasBase == 1) {
            std::printf("  speed-up: %.2fx (goal >= 2.5x on 4 cores)\n", o / f);
        } else {
            std::printf("  speed-up: %.2fx (one worker already has every core in BLAS)\n", o / f);
        }
        if (tokensOne != tokensFour) return 1;
    }
    return 0;
}
