// The Qwen3 generation loop against bare predictions of the same stateful decoder, which does no
// work beyond handing out its logits (one winning token). Both sides run one prefill of 100
// positions and 200 steps with inputs of the real shapes. The bare side's inputs are made before
// the clock starts and handed over as the loop hands over its own: one set of step inputs for
// every step, the mask a view of one zeroed row of full capacity, so it times the predictions
// alone; the difference is the loop's own cost: embedding rows, rotary rows, masks, reading the
// outputs and the argmax over every logit.
//
// The decoder is run twice over: as a compiled model folder through the model runtime, the path
// every real decoder takes, and as an in-memory callable that costs next to nothing. The argmax
// over all 151936 logits is work no greedy loop can skip, and next to a decoder that does nothing
// it is a large share of the whole; so the loop is also set against the bare predictions each
// followed by that argmax, which leaves the loop's own cost, and the argmax is timed alone.
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "BenchRounds.hpp"
#include "accel/Vector.hpp"
#include "ml/CallableModel.hpp"
#include "ml/CompiledModel.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrConfig.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrManager.hpp"

namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kPrompt = 100;
constexpr int kTokens = 200;

constexpr std::int64_t kVocabulary = 151936;
constexpr std::int64_t kWinner = 300;

// The same idle decoder as a compiled folder: its logits are a constant of the weight file, its
// state is read and written back unchanged.
std::shared_ptr<ml::Model> compiledIdleDecoder(const fs::path& folder) {
    using ml::testing::ModelWriter;
    ModelWriter w;
    w.input("hidden_states", "fp32", {1, -1, 1024})
        .input("position_cos", "fp32", {1, -1, 128})
        .input("position_sin", "fp32", {1, -1, 128})
        .input("attention_mask", "fp32", {1, 1, -1, -1})
        .stateInput("cache", "fp16", {1});
    std::vector<float> scores(kVocabulary, 0.0f);
    scores[kWinner] = 1.0f;
    w.weight("logits", "fp32", {1, 1, kVocabulary}, scores);
    w.op("seen", ModelWriter::type("fp16", {1}), "read_state", {{"input", "cache"}});
    w.op("kept", ModelWriter::type("fp16", {1}), "coreml_update_state",
         {{"state", "cache"}, {"value", "seen"}});
    w.output("logits").write(folder);
    return ml::CompiledModel::load(folder);
}

std::shared_ptr<ml::Model> idleDecoder() {
    ml::ModelDescription d;
    for (const char* name : {"hidden_states", "position_cos", "position_sin", "attention_mask"}) {
        ml::FeatureDescription f;
        f.name = name;
        d.inputDescriptions.push_back(f);
    }
    ml::FeatureDescription logits;
    logits.name = "logits";
    d.outputDescriptions = {logits};
    d.stateDescriptions = {ml::FeatureDescription::multiArray("cache", {1})};
    return ml::CallableModel::make(d, [](const ml::FeatureProvider&, ml::ModelState*) {
        ml::MultiArray scores({1, 1, kVocabulary}, ml::MultiArrayDataType::float32);
        scores.dataAs<float>()[kWinner] = 1.0f;
        return ml::Model::Features{{"logits", scores}};
    });
}

// The step inputs of a decoder, made once: fixed rows, and a mask over the first positions of
// one zeroed row of full capacity.
class StepInputs : public ml::FeatureProvider {
  public:
    StepInputs()
        : hidden_(ml::MultiArray({1, 1, 1024}, ml::MultiArrayDataType::float32)),
          cos_(ml::MultiArray({1, 1, 128}, ml::MultiArrayDataType::float32)),
          sin_(ml::MultiArray({1, 1, 128}, ml::MultiArrayDataType::float32)),
          maskRow_(ml::MultiArray({1, 1, 1, sonaveil::Qwen3AsrConfig::maxCacheSeqLen},
                                  ml::MultiArrayDataType::float32)) {}

    void setMaskLength(std::int64_t length) {
        mask_ = ml::MultiArray::view(*maskRow_.multiArray(), 0, {1, 1, 1, length},
                                     {length, length, length, 1});
    }
    std::set<std::string> featureNames() const override {
        return {"hidden_states", "position_cos", "position_sin", "attention_mask"};
    }
    std::optional<ml::FeatureValue> featureValue(const std::string& name) const override {
        if (name == "hidden_states") return hidden_;
        if (name == "position_cos") return cos_;
        if (name == "position_sin") return sin_;
        if (name == "attention_mask") return mask_;
        return std::nullopt;
    }

  private:
    ml::FeatureValue hidden_;
    ml::FeatureValue cos_;
    ml::FeatureValue sin_;
    ml::FeatureValue maskRow_;
    ml::FeatureValue mask_;
};

// A full-size table file with no rows written: sparse, nothing to read.
fs::path sparseTable() {
    const fs::path file = fs::temp_directory_path() / ("qwen3-bench-" + std::to_string(::getpid()));
    {
        std::ofstream out(file, std::ios::binary);
        const std::uint32_t header[2] = {151936, 1024};
        out.write(reinterpret_cast<const char*>(header), sizeof header);
    }
    fs::resize_file(file, 311164936);
    return file;
}

}  // namespace

int main() {
    const fs::path table = sparseTable();
    const sonaveil::EmbeddingWeights weights(table);
    fs::remove(table);  // the mapping keeps it
    const fs::path folder =
        fs::temp_directory_path() / ("qwen3-bench-decoder-" + std::to_string(::getpid()));
    const auto compiled = compiledIdleDecoder(folder / "QwenDecoder.mlmodelc");
    const auto callable = idleDecoder();
    const sonaveil::Qwen3AsrManager manager;
    const std::vector<float> embeddings(kPrompt * 1024, 0.01f);

    // Every input the bare side hands over, made once.
    const ml::DictionaryFeatureProvider prefill(
        {{"hidden_states", ml::MultiArray({1, kPrompt, 1024}, ml::MultiArrayDataType::float32)},
         {"position_cos", ml::MultiArray({1, kPrompt, 128}, ml::MultiArrayDataType::float32)},
         {"position_sin", ml::MultiArray({1, kPrompt, 128}, ml::MultiArrayDataType::float32)},
         {"attention_mask",
          ml::MultiArray({1, 1, kPrompt, kPrompt}, ml::MultiArrayDataType::float32)}});
    StepInputs step;

    std::size_t found = 0;
    const auto argmaxOf = [&](const ml::Model::Features& outputs) {
        const ml::MultiArray* logits = outputs.at("logits").multiArray();
        found += platform::accel::maxWithIndex({logits->dataAs<float>(), kVocabulary}).index;
    };
    struct Ratios {
        double overBare;    // the goal's measure
        double overArgmax;  // the loop's own cost beyond the argmax
    };
    // The loop against bare predictions of one decoder, and against the same predictions each
    // followed by the argmax over the logits it returned, read where the decoder left them:
    // the work no greedy loop can skip.
    const auto measure = [&](const ml::Model& decoder) {
        std::size_t generated = 0;
        const auto ours = [&] {
            generated = manager.generate(embeddings, kPrompt, kTokens, decoder, weights).size();
        };
        const auto bare = [&] {
            const auto state = decoder.makeState();
            decoder.predictionFeatures(prefill, *state);
            for (int k = 1; k < kTokens; ++k) {
                step.setMaskLength(kPrompt + k);  // as the loop: the prompt and k new positions
                decoder.predictionFeatures(step, *state);
            }
        };
        const auto withArgmax = [&] {
            const auto state = decoder.makeState();
            argmaxOf(decoder.predictionFeatures(prefill, *state));
            for (int k = 1; k < kTokens; ++k) {
                step.setMaskLength(kPrompt + k);  // as the loop: the prompt and k new positions
                argmaxOf(decoder.predictionFeatures(step, *state));
            }
        };
        Ratios r{};
        r.overBare =
            cohere_bench::compare("Qwen3AsrManager::generate", ours, "bare predictions", bare, 21);
        std::printf("  (%zu tokens generated)\n", generated);
        r.overArgmax = cohere_bench::compare("Qwen3AsrManager::generate", ours,
                                             "bare predictions + argmax", withArgmax, 21);
        return r;
    };
    std::printf("generation: prompt of %lld, %d tokens, decoder doing no work\n",
                static_cast<long long>(kPrompt), kTokens);
    std::printf("decoder compiled and run by the model runtime\n");
    const Ratios compiledRatios = measure(*compiled);
    std::printf("decoder as an in-memory callable\n");
    const Ratios callableRatios = measure(*callable);

    // The argmax alone, over logits already in the cache.
    ml::MultiArray logits({1, 1, kVocabulary}, ml::MultiArrayDataType::float32);
    logits.dataAs<float>()[kWinner] = 1.0f;
    const std::span<const float> scores(logits.dataAs<float>(), kVocabulary);
    std::vector<double> argmaxTimes;
    for (int round = 0; round < 21; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kTokens; ++i) found += platform::accel::maxWithIndex(scores).index;
        argmaxTimes.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("  argmax over %lld cached logits alone: %.2f us each\n",
                static_cast<long long>(kVocabulary),
                cohere_bench::median(argmaxTimes) / kTokens * 1e6);
    std::printf(
        "summary: against bare predictions %.3f through the model runtime, %.3f in memory "
        "(goal: <= 1.3); beyond the argmax %.3f and %.3f\n",
        compiledRatios.overBare, callableRatios.overBare, compiledRatios.overArgmax,
        callableRatios.overArgmax);
    if (found == 0) std::printf("  (no token found)\n");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return compiledRatios.overBare > 0.0 ? 0 : 1;
}
