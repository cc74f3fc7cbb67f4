/*
 * Loads the recogniser's encoder, cache-external decoder and vocabulary, and runs the encoder on
 * one fixed-size mel window. loadModels picks the decoder bundle by variant, checks that it
 * exists, loads both models with the caller's compute units and requires a k_cache_0 decoder
 * input. It then reads vocab.json into an id-to-piece map through loadVocabulary. encode copies
 * 3500 frames from each mel row into one contiguous input and passes the caller's count of valid
 * mel frames alongside. It then scales that count to encoder frames with encoderValidFrames, so
 * later steps know how many hidden states carry audio.
 */
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "json/JsonReader.hpp"
#include "llm_asr/cohere/CoherePipelineLogger.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/llm_asr/cohere/CohereAsrError.hpp"
#include "sonaveil/llm_asr/cohere/CoherePipeline.hpp"
#include "vocabulary/FileText.hpp"

namespace sonaveil {
namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// Mel frames in every encoder input; encode copies exactly this many per row and ignores any
// extra.
constexpr std::int64_t kMelFrames = 3500;
// Together with kMelFrames this sets the ratio encoderValidFrames scales by.
constexpr std::int64_t kEncoderFrames = 438;

// A decimal integer with an optional sign and nothing else, within 64 bits.
std::optional<std::int64_t> parseTokenId(std::string_view key) {
    // std::from_chars takes a leading minus but not a plus, so one plus is stripped here; "+5" and
    // "-5" parse to 5 and -5, while "+-5" is refused.
    if (!key.empty() && key.front() == '+') {
        key.remove_prefix(1);
        if (!key.empty() && key.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
    // A partial parse such as "12a", an out-of-range value or an empty key fails, and
    // loadVocabulary then skips that key.
    if (ec != std::errc() || end != key.data() + key.size() || key.empty()) return std::nullopt;
    return value;
}

}  // namespace

// Any variant other than v2 reads as v1, as in the two functions below.
std::string_view CoherePipeline::name(DecoderVariant variant) noexcept {
    return variant == DecoderVariant::v2 ? "v2" : "v1";
}

std::string_view CoherePipeline::compiledFileName(DecoderVariant variant) noexcept {
    return variant == DecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
                                         : "cohere_decoder_cache_external.mlmodelc";
}

bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) noexcept {
    return variant == DecoderVariant::v2;
}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir,
                                                        const fs::path& decoderDir,
                                                        const fs::path& vocabDir,
                                                        DecoderVariant decoderVariant,
                                                        ml::ComputeUnits computeUnits) {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
    const fs::path decoderPath = decoderDir / compiledFileName(decoderVariant);
    // The error_code overload keeps a filesystem failure from throwing; such a failure counts as a
    // missing decoder.
    std::error_code ec;
    // Only the decoder path is checked up front, and the message names the variant so that a wrong
    // choice shows in the error.
    if (!fs::exists(decoderPath, ec)) {
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                            " (variant: " + std::string(name(decoderVariant)) +
                                            ").");
    }
    LoadedModels models;
    models.decoderVariant = decoderVariant;
    cohere::logger().info("Loading encoder from " + encoderPath.string());
    models.encoder = ml::Model::load(encoderPath, configuration);
    cohere::logger().info("Loading decoder from " + decoderPath.string());
    models.decoder = ml::Model::load(decoderPath, configuration);
    // A decoder without this input is refused after both models have loaded and before the
    // vocabulary is read.
    if (!models.decoder->modelDescription().input("k_cache_0")) {
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                             " is not cache-external (missing k_cache_0).");
    }
    models.vocabulary = loadVocabulary(vocabDir);
    return models;
}

CoherePipeline::Vocabulary CoherePipeline::loadVocabulary(const fs::path& directory) {
    const nlohmann::json json =
        platform::json::parse(vocabulary::readFileText(directory / "vocab.json"));
    // Every value must be a string before any entry is taken, so a bad file fails as a whole
    // instead of yielding a partial vocabulary.
    if (!json.is_object()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    for (const auto& value : json) {
        if (!value.is_string()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    }
    Vocabulary vocabulary;
    // Keys that are not integers are skipped silently. Keys such as "5" and "+5" name the same id,
    // and the one iterated later overwrites the other.
    for (const auto& [key, value] : json.items()) {
        if (const auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
    }
    cohere::logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) +
                          " tokens");
    return vocabulary;
}

// Scales mel frames to encoder frames, rounding up and clamping to [1, encoderSeqLen]. For
// example, 1000 valid mel frames give 1000 × 438 / 3500 ≈ 125.14, so 126. A zero or negative
// length still yields 1.
int CoherePipeline::encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen,
                                       std::int64_t melFrames, std::int64_t encoderFrames) {
    // The product is formed in 64-bit integers before the conversion to double.
    const double scaled =
        static_cast<double>(featureLength * encoderFrames) / static_cast<double>(melFrames);
    const auto frames = static_cast<std::int64_t>(std::ceil(scaled));
    return static_cast<int>(std::max<std::int64_t>(1, std::min(encoderSeqLen, frames)));
}

CoherePipeline::EncoderOutput CoherePipeline::encode(const std::vector<std::vector<float>>& mel,
                                                     int validFrames,
                                                     const ml::Model& encoder) const {
    const auto rows = static_cast<std::size_t>(CohereAsrConfig::numMelBins);
    const auto frames = static_cast<std::size_t>(kMelFrames);
    // A shorter input would be read past its end.
    bool fits = mel.size() >= rows;
    for (std::size_t r = 0; fits && r < rows; ++r) fits = mel[r].size() >= frames;
    if (!fits) {
        throw CohereAsrError::invalidInput("encoder input needs 128 mel rows of 3500 frames, got " +
                                           std::to_string(mel.size()) + " rows");
    }
    // Row-major [1, bins, frames] buffer; row r starts r × 3500 floats in.
    ml::MultiArray features({1, CohereAsrConfig::numMelBins, kMelFrames},
                            ml::MultiArrayDataType::float32);
    auto* out = features.dataAs<float>();
    for (std::size_t r = 0; r < rows; ++r) {
        std::copy_n(mel[r].begin(), frames, out + r * frames);
    }
    ml::MultiArray length({1}, ml::MultiArrayDataType::int32);
    // validFrames goes to the model as given and is not clamped to kMelFrames here.
    length.dataAs<std::int32_t>()[0] = validFrames;

    const ml::DictionaryFeatureProvider inputs({{"input_features", ml::FeatureValue(features)},
                                                {"feature_length", ml::FeatureValue(length)}});
    const auto outputs = encoder.prediction(inputs);
    const auto value = outputs->featureValue("hidden_states");
    const auto hidden = value ? value->multiArrayValue() : std::nullopt;
    if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    // shape()[1] is read as the encoder's sequence length, so at least two dimensions are
    // required.
    if (hidden->shape().size() < 2) {
        throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has shape " +
                                             hidden->shapeDescription() +
                                             ", expected at least two dimensions");
    }
    // The clamp uses the output's own length, so the result never exceeds the number of hidden
    // states the encoder produced.
    const int encoderLength =
        encoderValidFrames(validFrames, hidden->shape()[1], kMelFrames, kEncoderFrames);
    return {*hidden, encoderLength};
}

}  // namespace sonaveil
