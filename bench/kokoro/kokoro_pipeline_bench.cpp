// Times the Kokoro stage pipeline over 2,000 aligned frames with stages that hand back
// precomputed outputs of realistic sizes, so what is timed is the pipeline's own work: input
// tensors, element-type conversions between stages, duration rounding and the samples. The
// other side does the same conversions by calling platform::accel directly on the same arrays.
// Sides alternate after a warm-up; medians of the rounds are compared. Goal: within 1.5x of
// the direct calls. Also printed: the multiple of real time.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "PairedRounds.hpp"
#include "accel/Half.hpp"
#include "ml/CallableModel.hpp"
#include "sonaveil/tts/kokoro/DedaduRavSynthesizer.hpp"

namespace {

using platform::ml::CallableModel;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using sonaveil::DedaduRavStage;

// Each token is given 9.6 frames below, which rounds to 10, so 200 tokens make exactly the 2,000
// frames the stage outputs are sized by.
constexpr std::int64_t kTokens = 200;
constexpr std::int64_t kFrames = 2000;  // 10 per token

// Fills every element with (i % 97) * 0.01, a repeating ramp from 0 to 0.96, so each array holds
// small nonzero values of either element type.
MultiArray filled(platform::ml::Shape shape, MultiArrayDataType type) {
    MultiArray out(std::move(shape), type);
    for (std::int64_t i = 0; i < out.count(); ++i)
        out.setValue(i, static_cast<double>(i % 97) * 0.01);
    return out;
}

// A stage model that ignores its inputs and state and answers every call with the features
// captured here.
std::shared_ptr<Model> answering(Model::Features outputs) {
    return CallableModel::make(
        {}, [outputs](const FeatureProvider&, platform::ml::ModelState*) { return outputs; });
}

// Views the element storage as raw 16-bit words, so it suits only float16 arrays; the span writes
// through even though the array is const.
std::span<std::uint16_t> bits(const MultiArray& a) {
    return {reinterpret_cast<std::uint16_t*>(a.dataPointer()), static_cast<std::size_t>(a.count())};
}
// The float32 counterpart of bits, used only on float32 arrays.
std::span<float> floats(const MultiArray& a) {
    return {static_cast<float*>(a.dataPointer()), static_cast<std::size_t>(a.count())};
}

}  // namespace

int main() {
    using T = MultiArrayDataType;
    MultiArray durations({1, kTokens}, T::float32);
    // 9.6 + 0.5 truncates to 10 frames per token in the rounding below.
    for (std::int64_t i = 0; i < kTokens; ++i) durations.setValue(i, 9.6);
    // Output sizes follow kFrames: audio holds 600 * 2,000 = 1,200,000 samples, which at 24,000
    // per second is 50 s.
    std::map<std::string, MultiArray> out = {
        {"bert_dur", filled({1, kTokens, 768}, T::float32)},
        {"duration", durations},
        {"d", filled({1, kTokens, 640}, T::float32)},
        {"t_en", filled({1, 512, kTokens}, T::float32)},
        {"en", filled({1, 640, kFrames}, T::float32)},
        {"asr", filled({1, 512, kFrames}, T::float32)},
        {"F0", filled({1, 2 * kFrames}, T::float16)},
        {"N", filled({1, 2 * kFrames}, T::float16)},
        {"x_source_0", filled({1, 22, 20 * kFrames}, T::float32)},
        {"x_source_1", filled({1, 22, 120 * kFrames}, T::float32)},
        {"x_pre", filled({1, 22, 20 * kFrames}, T::float16)},
        {"audio", filled({1, 600 * kFrames}, T::float32)},
    };
    // Builds a stage from the named entries of out; at() throws if a name is absent.
    const auto pick = [&](std::initializer_list<const char*> names) {
        Model::Features f;
        for (const char* name : names) f.emplace(name, out.at(name));
        return answering(std::move(f));
    };
    // The synthesizer gets each stage through the lookup lambda below, and models.at throws for a
    // stage without an entry.
    const std::map<DedaduRavStage, std::shared_ptr<Model>> models = {
        {DedaduRavStage::albert, pick({"bert_dur"})},
        {DedaduRavStage::postAlbert, pick({"duration", "d", "t_en"})},
        {DedaduRavStage::alignment, pick({"en", "asr"})},
        {DedaduRavStage::prosody, pick({"F0", "N"})},
        {DedaduRavStage::noise, pick({"x_source_0", "x_source_1"})},
        {DedaduRavStage::vocoder, pick({"x_pre"})},
        {DedaduRavStage::tail, pick({"audio"})},
    };
    const std::vector<std::int32_t> ids(kTokens, 5);
    const std::vector<float> styleS(128, 0.1f), styleTimbre(128, 0.2f);

    double audioSeconds = 0;
    // Overwrites audioSeconds with the duration the synthesizer reports.
    const auto pipeline = [&] {
        const auto result = sonaveil::DedaduRavSynthesizer::synthesize(
            ids, styleS, styleTimbre, [&](DedaduRavStage s) { return models.at(s); }, 1.0f);
        audioSeconds = result.duration();
    };
    // The same conversions into buffers of the same sizes, made afresh each round as the
    // pipeline makes its arrays.
    const auto direct = [&] {
        const auto toHalf = [](const MultiArray& from) {
            MultiArray to(from.shape(), T::float16);
            platform::accel::convertFloatToHalf(floats(from), bits(to));
            return to;
        };
        const auto toFloat = [](const MultiArray& from) {
            MultiArray to(from.shape(), T::float32);
            platform::accel::convertHalfToFloat(bits(from), floats(to));
            return to;
        };
        // The byte count comes from the requested type, so the source must have the same element
        // size; F0 and N are float16 like the target.
        const auto copied = [](const MultiArray& from, T type) {
            MultiArray to(from.shape(), type);
            std::memcpy(to.dataPointer(), from.dataPointer(),
                        static_cast<std::size_t>(from.count()) * (type == T::float16 ? 2 : 4));
            return to;
        };
        // Stands in for the pipeline's conversion of the 128-value style vector into a float16
        // input.
        MultiArray style({1, 128}, T::float16);
        platform::accel::convertFloatToHalf(styleS, bits(style));
        // The seven float32 outputs that the direct side converts to float16.
        for (const char* name : {"bert_dur", "d", "t_en", "en", "asr", "x_source_0", "x_source_1"})
            toHalf(out.at(name));
        // Same rounding as worked above: each 9.6 becomes 10, 2,000 frames in all.
        std::vector<std::int32_t> frames(kTokens);
        for (std::int64_t i = 0; i < kTokens; ++i)
            frames[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(
                floats(out.at("duration"))[static_cast<std::size_t>(i)] + 0.5f);
        toFloat(out.at("F0"));
        copied(out.at("F0"), T::float16);
        copied(out.at("N"), T::float16);
        toFloat(out.at("x_pre"));
        // Copies the 1,200,000 samples and derives 50 s of audio from the 24 kHz rate.
        std::vector<float> samples(floats(out.at("audio")).begin(), floats(out.at("audio")).end());
        audioSeconds = static_cast<double>(samples.size()) / 24000.0;
    };

    constexpr int kRounds = 15;
    const auto medians = bench_support::pairedMedians(kRounds, pipeline, direct);
    // Both sides write audioSeconds, so one more pipeline run makes sure the printed value is the
    // pipeline's own.
    pipeline();
    std::printf(
        "Kokoro pipeline, %lld tokens over %lld frames, stages answering at once; median of "
        "%d alternated rounds after a warm-up\n",
        static_cast<long long>(kTokens), static_cast<long long>(kFrames), kRounds);
    std::printf("  pipeline:           %8.2f ms\n", medians.first * 1e3);
    std::printf("  direct conversions: %8.2f ms\n", medians.second * 1e3);
    // Above 1.5 means the pipeline's own work costs more than the goal allows over the bare
    // conversions.
    std::printf("ratio pipeline/direct: %.2fx (goal: within 1.5)\n",
                medians.first / medians.second);
    // Seconds of audio made per second of median pipeline time.
    std::printf("ratio audio/pipeline: %.1fx real time for %.1f s of audio\n",
                audioSeconds / medians.first, audioSeconds);
    return 0;
}
