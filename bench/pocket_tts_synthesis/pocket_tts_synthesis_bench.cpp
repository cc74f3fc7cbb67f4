// Times a 200-word text through PocketTTS's collected synthesis with in-process models that do
// no work (caches and states returned as given, silence decoded), so what is measured is the
// engine's own loop: chunking, prefill bookkeeping, noise, tensors, frames and the WAV. Printed
// as frames per second and as a multiple of real time (12.5 frames a second). One warm-up, then
// the median of the rounds. Goal: over 200x real time.
#include <cstdio>
#include <string>
#include <vector>

#include "PairedRounds.hpp"
#include "TempDir.hpp"
#include "ml/CallableModel.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsModelStore.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"
#include "tts/pocket_tts/support/PocketTtsStoreSupport.hpp"

namespace {

using namespace sonaveil;
using namespace sonaveil::pockettest;

constexpr int kRounds = 7;
constexpr double kRealTimeFramesPerSecond = 12.5;

FeatureList passedLayers() {
    FeatureList outputs;
    for (std::int64_t i = 0; i < 6; ++i) {
        outputs.push_back({cacheOutput(i), kCacheShape});
        outputs.push_back({positionOutput(i), {1}});
    }
    return outputs;
}

// Copies each layer's "cacheN" and "positionN" inputs to its outputs unchanged, so the engine gets
// back exactly the state it passed in and the cache bookkeeping still runs.
void passLayers(const FeatureProvider& in, Model::Features& out) {
    for (std::int64_t i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        out.emplace(cacheOutput(i), inputArray(in, "cache" + n));
        out.emplace(positionOutput(i), inputArray(in, "position" + n));
    }
}

std::shared_ptr<Model> idleModel(const std::string& name) {
    if (name == "cond_step.mlmodelc") {
        return CallableModel::make(describe({{"conditioning", {1, 1, 1024}}}, passedLayers()),
                                   [](const FeatureProvider& in, platform::ml::ModelState*) {
                                       Model::Features out;
                                       passLayers(in, out);
                                       return out;
                                   });
    }
    if (name.starts_with("flowlm_step")) {
        FeatureList outputs = passedLayers();
        outputs.push_back({"transformer_out", {1, 1, 1024}});
        outputs.push_back({"eos_logit", {1, 1, 1}});
        // These output arrays are built once and captured by value, so each prediction only hands
        // back arrays that already exist.
        const MultiArray transformer({1, 1, 1024}, MultiArrayDataType::float32);
        MultiArray eos({1, 1, 1}, MultiArrayDataType::float32);
        eos.setValue(0, -10);  // never the end: every chunk uses its whole budget
        return CallableModel::make(describe({{"sequence", {1, 1, 32}}, {"bos_emb", {32}}}, outputs),
                                   [transformer, eos](const FeatureProvider& in, platform::ml::ModelState*) {
                                       Model::Features out;
                                       passLayers(in, out);
                                       out.emplace("transformer_out", transformer);
                                       out.emplace("eos_logit", eos);
                                       return out;
                                   });
    }
    if (name == "flow_decoder.mlmodelc") {
        const MultiArray velocity({1, 32}, MultiArrayDataType::float32);
        return CallableModel::make(
            describe({{"transformer_out", {1, 1024}}, {"latent", {1, 32}}, {"s", {1, 1}}, {"t", {1, 1}}},
                     {{"velocity", {1, 32}}}),
            [velocity](const FeatureProvider&, platform::ml::ModelState*) {
                return Model::Features{{"velocity", velocity}};
            });
    }
    // The returned upsample_partial and attn0_offset go back out as var_7 and var_9, so the
    // decoder's streaming state round-trips untouched. Each call yields 1920 samples for one
    // frame, which at 12.5 frames a second is 24,000 samples a second.
    if (name == "mimi_decoder.mlmodelc") {
        const MultiArray audio({1, 1, 1920}, MultiArrayDataType::float32);
        return CallableModel::make(
            describe({{"latent", {1, 32}}, {"upsample_partial", {1, 2, 3}}, {"attn0_offset", {1}}},
                     {{"audio", {1, 1, 1920}}, {"var_7", {1, 2, 3}}, {"var_9", {1}}}),
            [audio](const FeatureProvider& in, platform::ml::ModelState*) {
                return Model::Features{{"audio", audio},
                                       {"var_7", inputArray(in, "upsample_partial")},
                                       {"var_9", inputArray(in, "attn0_offset")}};
            });
    }
    return describedModel({}, {});
}

}  // namespace

int main() {
    // The placeholder pack gives the store files to find at the path it expects. The loader lambda
    // then swaps in idleModel by file name instead of loading them.
    testsupport::TempDir folder;
    writePlaceholderPack(folder.path() / "Models" / "pocket-tts" / "v2" / "english");
    PocketTtsModelStore store(PocketTtsLanguage::english, folder.path(), PocketTtsPrecision::int8,
                              [](const fs::path& model, const platform::ml::ModelConfiguration&) {
                                  return idleModel(model.filename().string());
                              });
    store.loadIfNeeded();
    // The binding lives until main returns, so every synthesize call below runs while it is in
    // place.
    const PocketTtsSynthesizer::ModelStoreBinding binding(store);

    std::string text;
    // Fifty four-word phrases make the 200 words; every tenth ends with a period, giving five
    // sentences.
    for (int i = 0; i < 50; ++i) text += i % 10 == 9 ? "Hello world a b. " : "Hello world a b ";

    std::int64_t frames = 0;
    // Only the last call's frame count is kept; each round works on the same text, so the count is
    // used for the rate.
    const auto once = [&] {
        frames = PocketTtsSynthesizer::synthesize(text, "alba", 1, 0.7f, true, 50,
                                                  PocketTtsLanguage::english)
                     .frameCount;
    };
    once();  // warm-up
    std::vector<double> times;
    // Each round times one full synthesis on its own; the median below keeps one slow round from
    // skewing the result.
    for (int r = 0; r < kRounds; ++r) times.push_back(bench_support::secondsOf(once));
    const double seconds = bench_support::median(times);
    // For example, 1,000 frames in 0.2 s gives 5,000 frames per second, which divided by 12.5 is
    // 400x real time.
    const double perSecond = static_cast<double>(frames) / seconds;
    const double ratio = perSecond / kRealTimeFramesPerSecond;
    std::printf("200 words, %lld frames: %.3f s (median of %d)\n", static_cast<long long>(frames),
                seconds, kRounds);
    std::printf("%.0f frames per second\n", perSecond);
    std::printf("ratio to real time (12.5 frames/s): %.0fx (goal: over 200x) %s\n", ratio,
                ratio > 200 ? "ok" : "MISSED");
    return 0;
}
