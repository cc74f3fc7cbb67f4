// The Cohere decoding loop over 108 steps against 108 direct predictions of the same model with
// fixed inputs. The float16 decoder does no work: it hands back its input caches and fixed scores,
// so the difference is the loop's own cost (masks, scores, feeding the caches back). The loop
// must scan every score of every step for the best id; the bare predictions are timed both
// without that scan and followed by the same scan, and both ratios are printed: the second is the
// loop's own cost, the first also counts the scan (with the real vocabulary of 16384 ids).
#include <malloc.h>

#include <cstdio>
#include <string>

#include "BenchRounds.hpp"
#include "accel/Half.hpp"
#include "ml/CallableModel.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/llm_asr/cohere/CoherePipeline.hpp"

namespace ml = platform::ml;
using sonaveil::CoherePipeline;

namespace {

const ml::Shape kCacheShape = {1, 8, 108, 128};

std::vector<std::string> cacheNames() {
    std::vector<std::string> names;
    for (int l = 0; l < 8; ++l) {
        names.push_back("k_cache_" + std::to_string(l));
        names.push_back("v_cache_" + std::to_string(l));
    }
    return names;
}

ml::FeatureDescription feature(const std::string& name, ml::Shape shape,
                               ml::MultiArrayDataType type) {
    return ml::FeatureDescription::multiArray(name, std::move(shape), type);
}

std::shared_ptr<ml::Model> idleDecoder(std::int64_t vocabulary) {
    const auto f16 = ml::MultiArrayDataType::float16;
    ml::ModelDescription d;
    d.inputDescriptions = {feature("input_id", {1, 1}, ml::MultiArrayDataType::int32),
                           feature("position_id", {1, 1}, ml::MultiArrayDataType::int32),
                           feature("encoder_hidden_states", {1, 438, 1024}, f16),
                           feature("cross_attention_mask", {1, 1, 1, 438}, f16),
                           feature("attention_mask", {1, 1, 1, 108}, f16)};
    for (const auto& name : cacheNames())
        d.inputDescriptions.push_back(feature(name, kCacheShape, f16));
    ml::MultiArray logits({1, 1, vocabulary}, f16);
    logits.setValue(20, 1.0);  // never the end token: all 108 steps run
    return ml::CallableModel::make(d, [logits](const ml::FeatureProvider& in, ml::ModelState*) {
        ml::Model::Features out{{"logits", logits}};
        for (const auto& name : cacheNames()) out.emplace(name + "_out", *in.featureValue(name));
        return out;
    });
}

}  // namespace

int main() {
    // Both sides make sixteen 221 KB caches per round; kept on the heap (not fresh mappings that
    // fault in page by page) they cost the same whichever side runs first.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    const auto mel = std::make_shared<const sonaveil::CohereMelSpectrogram>(
        sonaveil::CohereMelSpectrogram::Config{16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f,
                                               5.9604645e-8f, 1e-5f});
    const CoherePipeline pipeline(mel);
    const auto f16 = ml::MultiArrayDataType::float16;
    const ml::MultiArray hidden({1, 438, 1024}, f16);

    for (const std::int64_t vocabulary : {std::int64_t{32}, std::int64_t{16384}}) {
        const auto decoder = idleDecoder(vocabulary);
        std::size_t generated = 0;
        const auto loop = [&] {
            generated = pipeline
                            .decode(hidden, 438, sonaveil::CohereAsrConfig::Language::english, 200,
                                    0, *decoder, 1.0f, true)
                            .size();
        };
        std::size_t found = 0;
        // `scan`: each step's scores are scanned for the best, as the loop scans them.
        const auto direct = [&](bool scan) {
            std::map<std::string, ml::FeatureValue> inputs;
            ml::MultiArray id({1, 1}, ml::MultiArrayDataType::int32);
            inputs.emplace("input_id", id);
            inputs.emplace("position_id", ml::MultiArray({1, 1}, ml::MultiArrayDataType::int32));
            inputs.emplace("encoder_hidden_states", hidden);
            inputs.emplace("cross_attention_mask", ml::MultiArray({1, 1, 1, 438}, f16));
            inputs.emplace("attention_mask", ml::MultiArray({1, 1, 1, 108}, f16));
            for (const auto& name : cacheNames())
                inputs.emplace(name, ml::MultiArray(kCacheShape, f16));
            const ml::DictionaryFeatureProvider provider(std::move(inputs));
            for (int step = 0; step < 108; ++step) {
                const auto outputs = decoder->predictionFeatures(provider);
                if (!scan) continue;
                const ml::MultiArray* logits = outputs.at("logits").multiArray();
                found = platform::accel::halfMaxWithIndex(
                            {static_cast<const std::uint16_t*>(logits->dataPointer()),
                             static_cast<std::size_t>(logits->count())})
                            .index;
            }
        };
        std::printf(
            "Cohere decoding, 108 steps, float16 caches [1, 8, 108, 128] x 16, %lld scores\n",
            static_cast<long long>(vocabulary));
        cohere_bench::compare(
            "CoherePipeline::decode", loop, "108 direct predictions", [&] { direct(false); }, 101);
        cohere_bench::compare(
            "CoherePipeline::decode", loop, "108 direct predictions + scan", [&] { direct(true); },
            101);
        std::printf("  (%zu ids generated, the scan's best id %zu; goal: ratio <= 1.2)\n",
                    generated, found);
    }
    return 0;
}
