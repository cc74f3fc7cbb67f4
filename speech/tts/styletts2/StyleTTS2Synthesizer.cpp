/*
 * Runs StyleTTS2 inference as a fixed chain of models from the shared store. The chain is text
 * encoder, bert, reference encoder, diffusion sampler, duration predictor, F0/N/harmonic source,
 * decoder front and upsampling decoder. Between stages, glue ops mix the style vectors, turn
 * duration logits into a token-to-frame alignment and expand per-token features to per-frame
 * features. After each model call the output count is checked against the sizes derived from the
 * token count T, the padded length L and the frame count M, and a failure throws with the stage
 * name. The same tokens, reference mel, seed, alpha and beta draw the same noise. The result is
 * the decoder's samples with a fixed number trimmed from the end.
 */
#include "sonaveil/tts/styletts2/StyleTTS2Synthesizer.hpp"

#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Constants.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Numerics.hpp"

namespace sonaveil {

namespace {

using platform::ml::Model;
using platform::ml::MultiArray;
namespace Arrays = StyleTTS2MultiArray;
namespace Glue = StyleTTS2GlueOps;

constexpr std::int64_t kMelBands = StyleTTS2Constants::nMels;
constexpr std::int64_t kStyle = StyleTTS2Constants::styleDim;
constexpr std::int64_t kHalf = StyleTTS2Constants::styleHalfDim;
// The decoder front must emit this many channels times 2M values; the check after decoder_pre uses
// it.
constexpr std::int64_t kDecoderChannels = 512;

std::int64_t countOf(const std::vector<float>& values) { return static_cast<std::int64_t>(values.size()); }

// The first output the model declares.
MultiArray singleOutput(const Model& model, Model::Features& outputs, const std::string& stage) {
    // Only the first declared output is read and any others are ignored. The call throws if the
    // model declares no outputs or if that output is missing or not a multi-array.
    const auto& declared = model.modelDescription().outputDescriptions;
    if (!declared.empty()) {
        const auto found = outputs.find(declared.front().name);
        if (found != outputs.end() && found->second.multiArray() != nullptr) {
            return *found->second.multiArray();
        }
    }
    throw StyleTTS2Error::inferenceFailed(stage, "no output value");
}

// The outputs in ascending name order, exactly `expected` of them.
std::vector<MultiArray> orderedOutputs(Model::Features& outputs, std::size_t expected,
                                       const std::string& stage) {
    // An exact count is required because callers index the results by position in name order.
    if (outputs.size() != expected) {
        throw StyleTTS2Error::inferenceFailed(stage, "expected " + std::to_string(expected) +
                                                         " outputs, got " +
                                                         std::to_string(outputs.size()));
    }
    std::vector<MultiArray> out;
    for (auto& [name, value] : outputs) {  // a std::map iterates in code-unit order
        if (value.multiArray() == nullptr) {
            throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        }
        out.push_back(*value.multiArray());
    }
    return out;
}

// count / divisor for a count that is a positive multiple of the divisor.
std::int64_t perPosition(std::int64_t count, std::int64_t divisor, const std::string& stage,
                         const std::string& expected) {
    // Example: 1536 values over 12 positions gives 128; 1537 or 0 values throws with the
    // expected-shape text.
    if (divisor < 1 || count < 1 || count % divisor != 0) {
        throw StyleTTS2Error::invalidTensorShape(stage, expected, std::to_string(count) + " values");
    }
    return count / divisor;
}

std::vector<float> styleOf(const MultiArray& array, const std::string& stage) {
    std::vector<float> style = Arrays::floats(array);
    if (countOf(style) != kStyle) {
        throw StyleTTS2Error::invalidTensorShape(stage, "256 values",
                                                 std::to_string(style.size()) + " values");
    }
    return style;
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store)
    : store_(std::move(store)) {}

Model::Features StyleTTS2Synthesizer::predict(const Model& model, Inputs inputs,
                                              const std::string& stage) {
    // Any exception from the model is rewrapped as inferenceFailed tagged with the stage, so
    // callers handle a single error type.
    const platform::ml::DictionaryFeatureProvider provider(std::move(inputs));
    try {
        return model.predictionFeatures(provider);
    } catch (const std::exception& e) {
        throw StyleTTS2Error::inferenceFailed(stage, e.what());
    }
}

std::vector<float> StyleTTS2Synthesizer::synthesize(const std::vector<std::int32_t>& tokens,
                                                    const std::vector<float>& referenceMel,
                                                    std::int64_t referenceFrames, std::uint64_t seed,
                                                    float alpha, float beta) const {
    const auto t = static_cast<std::int64_t>(tokens.size());
    if (t < 1) throw StyleTTS2Error::invalidTensorShape("text_encoder", "[1, T], T >= 1", "[1, 0]");
    // The mel must hold exactly kMelBands times F values; the division test and the remainder test
    // together reject a trailing partial frame.
    if (referenceFrames < 1 || countOf(referenceMel) / kMelBands != referenceFrames ||
        countOf(referenceMel) % kMelBands != 0) {
        throw StyleTTS2Error::invalidTensorShape(
            "ref_encoder", "[1, 1, 80, F], F >= 1",
            std::to_string(referenceMel.size()) + " values for " + std::to_string(referenceFrames) +
                " frames");
    }
    // L is the fixed default length for short inputs and otherwise the store's bucket for T. bert
    // and the sampler run at L, while the other stages run at T.
    const std::int64_t l = t <= StyleTTS2Constants::defaultTokenLength
                               ? StyleTTS2Constants::defaultTokenLength
                               : StyleTTS2ModelStore::bucket(t);

    // 1. Text encoder, on the ids as given.
    const auto textEncoder = store_->textEncoder();
    // The text mask is T zeros.
    auto encoded = predict(*textEncoder,
                           {{"tokens", Arrays::int32(tokens, {1, t})},
                            {"input_lengths", Arrays::int32({static_cast<std::int32_t>(t)}, {1})},
                            {"text_mask", Arrays::float32(std::vector<float>(tokens.size(), 0.0f), {1, t})}},
                           "text_encoder");
    const std::vector<float> textFeatures =
        Arrays::floats(singleOutput(*textEncoder, encoded, "text_encoder"));
    // E is the number of encoder feature channels per token.
    const std::int64_t e = perPosition(countOf(textFeatures), t, "text_encoder", "[1, E, T]");

    // 2. Bert, on the ids padded to L.
    const auto bert = store_->bertModel(t);
    std::vector<std::int32_t> padded(tokens);
    // Padding uses id 0, the pad symbol. The attention mask marks the first T positions as real
    // with 1 and the padding with 0.
    padded.resize(static_cast<std::size_t>(l), 0);
    std::vector<std::int32_t> attention(static_cast<std::size_t>(l), 0);
    std::fill(attention.begin(), attention.begin() + t, 1);
    auto bertOut = predict(*bert,
                           {{"tokens", Arrays::int32(padded, {1, l})},
                            {"attention_mask", Arrays::int32(attention, {1, l})}},
                           "bert");
    // The two bert outputs arrive in name order: the first is taken as hidden states [1, L, H] and
    // the second as d_en [1, C, L].
    const auto bertArrays = orderedOutputs(bertOut, 2, "bert");
    const std::vector<float> hidden = Arrays::floats(bertArrays[0]);
    const std::int64_t h = perPosition(countOf(hidden), l, "bert", "[1, L, H]");
    const auto& dEnShape = bertArrays[1].shape();
    if (dEnShape.size() != 3 || dEnShape[2] != l || dEnShape[0] < 1 || dEnShape[1] < 1) {
        throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(l) + "]",
                                                 styleTTS2ListText(dEnShape));
    }
    const std::int64_t c = dEnShape[1];
    // d_en is cropped from L columns to the first T columns of each row. Example: with C=2, L=4
    // and T=3, row 0 copies full[0..2] and row 1 copies full[4..6], giving 6 values.
    std::vector<float> dEn(static_cast<std::size_t>(c * t));
    {
        const std::vector<float> full = Arrays::floats(bertArrays[1]);
        for (std::int64_t row = 0; row < c; ++row) {
            std::copy_n(full.begin() + row * l, t, dEn.begin() + row * t);
        }
    }

    // 3. Reference encoder.
    const auto refEncoder = store_->refEncoder();
    auto refOut = predict(*refEncoder,
                          {{"mel", Arrays::float32(referenceMel, {1, 1, kMelBands, referenceFrames})}},
                          "ref_encoder");
    const std::vector<float> reference = styleOf(singleOutput(*refEncoder, refOut, "ref_encoder"), "ref_encoder");

    // 4. Diffusion sampler with the seeded noise.
    const auto sampler = store_->samplerModel(t);
    // Noise is drawn from one seeded source, init first and then aux, so changing the draw order
    // or sizes changes the audio for a given seed.
    StyleTTS2NoiseSource noise(seed);
    std::vector<float> noiseInit = noise.gaussian(kStyle);
    // Four further style-sized vectors, shaped [4, 1, 1, kStyle].
    std::vector<float> noisesAux = noise.gaussian(4 * kStyle);
    auto samplerOut = predict(*sampler,
                              {{"noise_init", Arrays::float32(noiseInit, {1, 1, kStyle})},
                               {"noises_aux", Arrays::float32(noisesAux, {4, 1, 1, kStyle})},
                               {"embedding", Arrays::float32(hidden, {1, l, h})},
                               {"features", Arrays::float32(reference, {1, kStyle})}},
                              "fused_diffusion_sampler");
    const std::vector<float> predicted = styleOf(
        singleOutput(*sampler, samplerOut, "fused_diffusion_sampler"), "fused_diffusion_sampler");

    // 5. Style mix.
    const auto style = Glue::mixStyle(predicted, reference, alpha, beta);

    // 6. Duration predictor.
    const auto durationModel = store_->durationPredictor();
    auto durationOut = predict(*durationModel,
                               {{"d_en", Arrays::float32(dEn, {1, c, t})},
                                {"s", Arrays::float32(style.prosodic, {1, kHalf})},
                                {"text_mask", Arrays::float32(std::vector<float>(tokens.size(), 0.0f), {1, t})}},
                               "duration_predictor");
    // The two outputs in name order are taken as prosody [1, T, D] and as the duration logits.
    const auto durationArrays = orderedOutputs(durationOut, 2, "duration_predictor");
    const std::vector<float> prosody = Arrays::floats(durationArrays[0]);
    const std::int64_t d = perPosition(countOf(prosody), t, "duration_predictor", "[1, T, D]");

    // 7. Alignment and frame features, each shifted by one frame.
    const std::vector<std::int64_t> durations = Glue::durations(durationArrays[1]);
    // There must be exactly one duration per token; otherwise the alignment would not match T.
    if (static_cast<std::int64_t>(durations.size()) != t) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits",
                                                 "[1, " + std::to_string(t) + ", C]",
                                                 styleTTS2ListText(durationArrays[1].shape()));
    }
    // M, the output frame count, comes from the alignment built from the durations.
    const auto alignment = Glue::alignmentMatrix(durations);
    const std::int64_t m = alignment.frames;
    logger_.info("StyleTTS2 alignment: " + std::to_string(t) + " tokens \u2192 " +
                 std::to_string(m) + " frames");
    // Prosody T×D is transposed to D×T and multiplied by the T×M alignment, giving D×M per-frame
    // features that are then shifted right by one frame. Example: D=2, T=3 and M=5 give a 2×5
    // result.
    const std::vector<float> en = Glue::shiftRight(
        Glue::matmul(Glue::transpose(prosody, t, d), d, t, alignment.matrix, m), d, m);
    // Text features E×T are expanded the same way to E×M and shifted.
    const std::vector<float> asr =
        Glue::shiftRight(Glue::matmul(textFeatures, e, t, alignment.matrix, m), e, m);

    // 8. F0, N and harmonic source.
    const auto f0nModel = store_->fusedF0nHarSource();
    auto f0nOut = predict(*f0nModel,
                          {{"en", Arrays::float32(en, {1, d, m})},
                           {"s", Arrays::float32(style.prosodic, {1, kHalf})}},
                          "fused_f0n_har_source");
    // The three outputs in name order are taken as F0, N and the harmonic source.
    const auto f0nArrays = orderedOutputs(f0nOut, 3, "fused_f0n_har_source");
    const std::vector<float> f0 = Arrays::floats(f0nArrays[0]);
    const std::vector<float> n = Arrays::floats(f0nArrays[1]);
    const std::vector<float> harmonics = Arrays::floats(f0nArrays[2]);

    // 9. Decoder front.
    const auto decoderPre = store_->decoderPre();
    auto preOut = predict(*decoderPre,
                          {{"asr", Arrays::float32(asr, {1, e, m})},
                           {"f0_pred", Arrays::float32(f0, {1, countOf(f0)})},
                           {"n_pred", Arrays::float32(n, {1, countOf(n)})},
                           {"ref", Arrays::float32(style.acoustic, {1, kHalf})}},
                          "decoder_pre");
    const std::vector<float> xPre = Arrays::floats(singleOutput(*decoderPre, preOut, "decoder_pre"));
    // Must equal kDecoderChannels times 2M; any other count throws before the upsampler runs.
    if (countOf(xPre) != kDecoderChannels * 2 * m) {
        throw StyleTTS2Error::invalidTensorShape(
            "decoder_pre", styleTTS2ListText({1, kDecoderChannels, 2 * m}),
            std::to_string(xPre.size()) + " values");
    }

    // 10. Upsampling decoder, then the trailing cut.
    const auto decoderUpsample = store_->decoderUpsample();
    auto upOut = predict(*decoderUpsample,
                         {{"x_pre", Arrays::float32(xPre, {1, kDecoderChannels, 2 * m})},
                          {"ref", Arrays::float32(style.acoustic, {1, kHalf})},
                          {"har_source", Arrays::float32(harmonics, {1, 1, countOf(harmonics)})}},
                         "decoder_upsample");
    std::vector<float> samples =
        Arrays::floats(singleOutput(*decoderUpsample, upOut, "decoder_upsample"));
    const auto trim = static_cast<std::size_t>(StyleTTS2Constants::trailingTrimSamples);
    // Removes the trailing trim. Output shorter than the trim becomes empty instead of
    // underflowing the unsigned size.
    samples.resize(samples.size() > trim ? samples.size() - trim : 0);
    return samples;
}

}  // namespace sonaveil
