// Ten minutes of audio through the end-of-utterance engine (160 ms windows) and the Nemotron
// engine (1120 ms chunks) with models that answer from outputs made once, so the time is the
// engines' own: buffering, log-mel, input building, dispatch and the decoding loop. The audio
// arrives in 1024-sample buffers with processing after each, like a capture loop. The two
// engines run alternately after a warm-up; each figure is the median of five rounds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "ml/CallableModel.hpp"
#include "sonaveil/streaming/StreamingEouAsrManager.hpp"
#include "sonaveil/streaming/StreamingNemotronAsrManager.hpp"

using namespace sonaveil;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

constexpr double kSeconds = 600.0;
constexpr int kRounds = 5;

std::shared_ptr<Model> fixed(Model::Features outputs) {
    return platform::ml::CallableModel::make(
        {}, [outputs](const platform::ml::FeatureProvider&, platform::ml::ModelState*) {
            return outputs;
        });
}

MultiArray floats(platform::ml::Shape shape) {
    return {std::move(shape), MultiArrayDataType::float32};
}

void loadEou(StreamingEouAsrManager& engine) {
    MultiArray token({1, 1, 1}, MultiArrayDataType::int32);
    token.setValue(0, 1026);  // blank on every frame
    engine.loadModels({fixed({{"encoded_output", floats({1, 512, 2})}}),
                       fixed({{"decoder", floats({1, 640, 1})},
                              {"h_out", floats({1, 1, 640})},
                              {"c_out", floats({1, 1, 640})}}),
                       fixed({{"token_id", token}})},
                      Tokenizer::fromJson(R"({"1": "a"})"));
}

void loadNemotron(StreamingNemotronAsrManager& engine) {
    MultiArray logits = floats({1025});
    logits.setValue(1024, 1.0);  // the blank wins on every frame
    engine.loadModels(
        {fixed({{"mel", floats({1, 128, 112})}}), fixed({{"encoded", floats({1, 1024, 14})}}),
         fixed({{"decoder_out", floats({1, 640, 1})},
                {"h_out", floats({2, 1, 640})},
                {"c_out", floats({2, 1, 640})}}),
         fixed({{"logits", logits}})},
        Tokenizer::fromJson(R"({"1": "a"})"));
}

template <class Engine>
double run(Engine& engine, const std::vector<float>& audio) {
    engine.reset();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < audio.size(); at += 1024) {
        const std::size_t n = std::min<std::size_t>(1024, audio.size() - at);
        engine.appendSamples(std::span<const float>(audio.data() + at, n));
        engine.processBufferedAudio();
    }
    engine.finish();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::vector<float> audio(static_cast<std::size_t>(kSeconds * 16000));
    std::mt19937 random(1);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    for (float& s : audio) s = sample(random);

    StreamingEouAsrManager eou({}, StreamingChunkSize::ms160);
    loadEou(eou);
    StreamingNemotronAsrManager nemotron({}, NemotronChunkSize::ms1120);
    loadNemotron(nemotron);

    run(eou, audio);  // warm-up
    run(nemotron, audio);
    std::vector<double> eouTimes;
    std::vector<double> nemotronTimes;
    for (int round = 0; round < kRounds; ++round) {
        eouTimes.push_back(run(eou, audio));
        nemotronTimes.push_back(run(nemotron, audio));
    }
    const double e = median(eouTimes);
    const double n = median(nemotronTimes);
    std::printf("EOU 160 ms: 10 min in %.3f s: %.0fx real time (goal >= 200x)\n", e, kSeconds / e);
    std::printf("Nemotron 1120 ms: 10 min in %.3f s: %.0fx real time (goal >= 200x)\n", n,
                kSeconds / n);
    return 0;
}
