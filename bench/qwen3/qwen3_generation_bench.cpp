// The Qwen3 generation loop against bare predictions of the same stateful decoder, which does no
// work beyond handing out fresh logits (one winning token). Both sides run one prefill of 100
// positions and 200 steps with inputs of the real shapes. The bare side's inputs are all made
// before the clock starts, so it times the predictions alone; the difference is the loop's own
// cost: embedding rows, rotary rows, masks, reading the outputs and the argmax over every logit.
// The argmax is work no loop can skip, so it is timed alone too and the floor it sets is printed.
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "BenchRounds.hpp"
#include "accel/Vector.hpp"
#include "ml/CallableModel.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrManager.hpp"

namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kPrompt = 100;
constexpr int kTokens = 200;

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
    ml::FeatureDescription state;
    state.name = "cache";
    state.multiArrayConstraint = ml::MultiArrayConstraint{{1}, ml::MultiArrayDataType::float32};
    d.stateDescriptions = {state};
    return ml::CallableModel::make(d, [](const ml::FeatureProvider&, ml::ModelState*) {
        ml::MultiArray scores({1, 1, 151936}, ml::MultiArrayDataType::float32);
        scores.dataAs<float>()[300] = 1.0f;
        return ml::Model::Features{{"logits", scores}};
    });
}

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
    const auto decoder = idleDecoder();
    const sonaveil::Qwen3AsrManager manager;
    const std::vector<float> embeddings(kPrompt * 1024, 0.01f);

    std::size_t generated = 0;
    const auto ours = [&] {
        generated = manager.generate(embeddings, kPrompt, kTokens, *decoder, weights).size();
    };
    // Every input the bare side hands over, made once.
    const ml::DictionaryFeatureProvider prefill(
        {{"hidden_states", ml::MultiArray({1, kPrompt, 1024}, ml::MultiArrayDataType::float32)},
         {"position_cos", ml::MultiArray({1, kPrompt, 128}, ml::MultiArrayDataType::float32)},
         {"position_sin", ml::MultiArray({1, kPrompt, 128}, ml::MultiArrayDataType::float32)},
         {"attention_mask",
          ml::MultiArray({1, 1, kPrompt, kPrompt}, ml::MultiArrayDataType::float32)}});
    const ml::MultiArray hidden({1, 1, 1024}, ml::MultiArrayDataType::float32);
    const ml::MultiArray cos({1, 1, 128}, ml::MultiArrayDataType::float32);
    const ml::MultiArray sin({1, 1, 128}, ml::MultiArrayDataType::float32);
    std::vector<ml::DictionaryFeatureProvider> steps;
    for (int step = 1; step < kTokens; ++step) {
        steps.emplace_back(std::map<std::string, ml::FeatureValue>{
            {"hidden_states", hidden},
            {"position_cos", cos},
            {"position_sin", sin},
            {"attention_mask",
             ml::MultiArray({1, 1, 1, kPrompt + step + 1}, ml::MultiArrayDataType::float32)}});
    }
    const auto bare = [&] {
        const auto state = decoder->makeState();
        decoder->predictionFeatures(prefill, *state);
        for (const auto& input : steps) decoder->predictionFeatures(input, *state);
    };
    std::printf("generation: prompt of %lld, %d tokens, decoder doing no work\n",
                static_cast<long long>(kPrompt), kTokens);
    const double ratio =
        cohere_bench::compare("Qwen3AsrManager::generate", ours, "bare predictions", bare, 21);
    std::printf("  (%zu tokens generated)\n", generated);

    // The floor: the bare predictions, each followed by the argmax over the logits it returned,
    // read where the decoder wrote them. This is the work no loop can skip.
    std::size_t found = 0;
    const auto argmaxOf = [&](const ml::Model::Features& outputs) {
        const ml::MultiArray* logits = outputs.at("logits").multiArray();
        found += platform::accel::maxWithIndex({logits->dataAs<float>(), 151936}).index;
    };
    const auto floor = [&] {
        const auto state = decoder->makeState();
        argmaxOf(decoder->predictionFeatures(prefill, *state));
        for (const auto& input : steps) argmaxOf(decoder->predictionFeatures(input, *state));
    };
    std::printf("floor: the same bare predictions with the argmax over every logit they return\n");
    const double floorRatio =
        cohere_bench::compare("bare predictions + argmax", floor, "bare predictions", bare, 21);

    // The argmax alone, over logits already in the cache.
    ml::MultiArray logits({1, 1, 151936}, ml::MultiArrayDataType::float32);
    logits.dataAs<float>()[300] = 1.0f;
    const std::span<const float> scores(logits.dataAs<float>(), 151936);
    std::vector<double> argmaxTimes;
    for (int round = 0; round < 21; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kTokens; ++i) found += platform::accel::maxWithIndex(scores).index;
        argmaxTimes.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("  argmax over 151936 cached logits alone: %.2f us each\n",
                cohere_bench::median(argmaxTimes) / kTokens * 1e6);
    std::printf("summary: ratio %.3f against a floor of %.3f (goal: ratio <= 1.3)\n", ratio,
                floorRatio);
    if (found == 0) std::printf("  (no token found)\n");
    return ratio > 0.0 ? 0 : 1;
}
