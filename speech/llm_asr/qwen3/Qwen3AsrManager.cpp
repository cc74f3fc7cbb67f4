/*
 * Qwen3AsrManager holds one loaded model set behind a mutex and turns raw samples or a ready mel
 * spectrogram into text. Each transcription holds the lock for its whole run, so calls on one
 * manager run one after another. The mel is cut into fixed windows and passed through the encoder.
 * A prompt of token ids is then built with one audio placeholder per encoder vector. Each
 * placeholder row takes an encoder vector, every other id takes its row from the embedding table,
 * and the matrix goes to generate and decodeTokens. loadModels builds a new set without the lock
 * and only swaps it in through setModels.
 */
#include "sonaveil/llm_asr/qwen3/Qwen3AsrManager.hpp"

#include <algorithm>
#include <stdexcept>

#include "llm_asr/qwen3/Qwen3Logging.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrError.hpp"

namespace sonaveil {
namespace ml = platform::ml;
namespace cfg = Qwen3AsrConfig;

Qwen3AsrManager::Qwen3AsrManager() = default;

void Qwen3AsrManager::loadModels(const std::filesystem::path& folder,
                                 ml::ComputeUnits computeUnits) {
    // Loading takes long and holds no lock; transcriptions meanwhile use the previous models.
    Qwen3AsrModels loaded = Qwen3AsrModels::load(folder, computeUnits);
    // If setModels rejects the set, it throws and the models in use stay installed.
    setModels(std::move(loaded));
    qwen3::managerLogger().info("Qwen3-ASR models (2-model pipeline) loaded successfully");
}

// The encoder, decoder and embedding table must all be non-null; the vocabulary is not checked.
// The check runs before the lock is taken, so a rejected set never touches models_.
void Qwen3AsrManager::setModels(Qwen3AsrModels models) {
    if (!models.audioEncoder || !models.decoderStateful || !models.embeddingWeights) {
        throw std::invalid_argument(
            "Qwen3 models need an encoder, a decoder and an embedding table");
    }
    // The swap waits for any running transcription, because transcribe holds the same mutex until
    // it returns.
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
}

bool Qwen3AsrManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_.has_value();
}

std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples,
                                        const std::optional<std::string>& language,
                                        int maxNewTokens) {
    std::lock_guard lock(mutex_);
    // The extractor runs under the same lock as the rest of the transcription.
    const auto mel = melExtractor_.compute(audioSamples);
    if (mel.empty()) {
        throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
    }
    return transcribeLocked(mel, language, maxNewTokens);
}

// Maps the enum to its English name; transcribeLocked resolves that name back through
// languageFrom.
std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples,
                                        std::optional<cfg::Language> language, int maxNewTokens) {
    std::optional<std::string> name;
    if (language) name = std::string(cfg::englishName(*language));
    return transcribe(audioSamples, name, maxNewTokens);
}

// An empty matrix is not rejected here: encode then yields no vectors, and the prompt carries no
// audio placeholders.
std::string Qwen3AsrManager::transcribe(const std::vector<std::vector<float>>& melSpectrogram,
                                        const std::optional<std::string>& language,
                                        int maxNewTokens) {
    std::lock_guard lock(mutex_);
    return transcribeLocked(melSpectrogram, language, maxNewTokens);
}

// Layout: im_start system newline, optional language tokens, im_end newline im_start user newline
// audio_start, the placeholders, audio_end im_end newline im_start assistant newline. With no
// language and 3 audio tokens the prompt is 3 + 6 + 3 + 6 = 18 ids.
std::vector<std::int32_t> Qwen3AsrManager::buildPrompt(std::size_t audioTokens,
                                                       std::optional<cfg::Language> language) {
    std::vector<std::int32_t> prompt = {cfg::imStartTokenId, cfg::systemTokenId,
                                        cfg::newlineTokenId};
    if (language) {
        const auto& tokens = cfg::languagePromptTokens(*language);
        prompt.insert(prompt.end(), tokens.begin(), tokens.end());
    }
    prompt.insert(prompt.end(), {cfg::imEndTokenId, cfg::newlineTokenId, cfg::imStartTokenId,
                                 cfg::userTokenId, cfg::newlineTokenId, cfg::audioStartTokenId});
    // The count equals the number of vectors encode returned, so each placeholder gets its own
    // feature row.
    prompt.insert(prompt.end(), audioTokens, static_cast<std::int32_t>(cfg::audioTokenId));
    prompt.insert(prompt.end(), {cfg::audioEndTokenId, cfg::imEndTokenId, cfg::newlineTokenId,
                                 cfg::imStartTokenId, cfg::assistantTokenId, cfg::newlineTokenId});
    return prompt;
}

std::string Qwen3AsrManager::transcribeLocked(const std::vector<std::vector<float>>& mel,
                                              const std::optional<std::string>& language,
                                              int maxNewTokens) {
    // Precondition: models must be loaded, whichever overload was called.
    if (!models_) throw Qwen3AsrError::generationFailed("Models not loaded");
    const Qwen3AsrModels& models = *models_;
    const double start = qwen3::now();

    std::optional<cfg::Language> resolved;
    if (language) {
        resolved = cfg::languageFrom(*language);
        // An unknown name does not throw; it is logged and the prompt is built with no language
        // tokens.
        if (!resolved) {
            qwen3::managerLogger().error("Unknown language '" + *language +
                                         "', using automatic detection");
        }
    }

    std::size_t audioTokens = 0;
    const double encodeStart = qwen3::now();
    // audioTokens receives the number of vectors in features, each one row of the flat result.
    const std::vector<float> features = encode(mel, *models.audioEncoder, audioTokens);
    const double encodeEnd = qwen3::now();

    const std::vector<std::int32_t> prompt = buildPrompt(audioTokens, resolved);
    const double embedStart = qwen3::now();
    const auto width = static_cast<std::size_t>(cfg::hiddenSize);
    // One row per prompt id, laid out back to back, so row i starts at i * width.
    std::vector<float> embeddings(prompt.size() * width);
    std::size_t placed = 0;
    for (std::size_t i = 0; i < prompt.size(); ++i) {
        const std::span<float> row(embeddings.data() + i * width, width);
        // Feature rows are consumed in prompt order. The placed check sends any placeholder beyond
        // the vector count to the embedding table instead.
        if (prompt[i] == cfg::audioTokenId && placed < audioTokens) {
            std::copy_n(features.begin() + static_cast<std::ptrdiff_t>(placed * width), width,
                        row.begin());
            ++placed;
        } else {
            models.embeddingWeights->embedding(prompt[i], row);
        }
    }
    const double embedEnd = qwen3::now();

    // generate receives the flat matrix together with its row count, the prompt length.
    const auto tokens = generate(embeddings, static_cast<std::int64_t>(prompt.size()), maxNewTokens,
                                 *models.decoderStateful, *models.embeddingWeights);
    const double generateEnd = qwen3::now();
    std::string text = decodeTokens(tokens, models.vocabulary);
    const double end = qwen3::now();

    // The gen figure runs from the end of embedding, so it excludes encoding and prompt building.
    qwen3::managerLogger().debug("Timing: audio=" + qwen3::fixed(encodeEnd - encodeStart, 2) +
                                 "s embed=" + qwen3::fixed(embedEnd - embedStart, 2) +
                                 "s gen=" + qwen3::fixed(generateEnd - embedEnd, 2) +
                                 "s total=" + qwen3::fixed(end - start, 2) +
                                 "s prompt=" + std::to_string(prompt.size()) +
                                 " decoded=" + std::to_string(tokens.size()));
    return text;
}

std::vector<float> Qwen3AsrManager::encode(const std::vector<std::vector<float>>& mel,
                                           const ml::Model& encoder, std::size_t& vectors) const {
    // vectors is reset first, so it is 0 on every early return.
    vectors = 0;
    std::vector<float> features;
    // No rows or no frames gives no features and zero vectors.
    if (mel.empty() || mel.front().empty()) return features;
    const std::size_t frames = mel.front().size();
    const auto bands = static_cast<std::size_t>(cfg::numMelBins);
    const auto window = static_cast<std::size_t>(cfg::melWindowSize);
    // Every row is read for every frame: a ragged or short matrix would be read out of bounds.
    if (mel.size() != bands || std::any_of(mel.begin(), mel.end(),
                                           [&](const auto& row) { return row.size() != frames; })) {
        throw Qwen3AsrError::encoderFailed("mel spectrogram must have 128 rows of equal length");
    }
    const auto width = static_cast<std::size_t>(cfg::encoderOutputDim);
    // Each step covers one window of frames; the last window may be partial, with n less than
    // window.
    for (std::size_t s = 0; s < frames; s += window) {
        const std::size_t n = std::min(s + window, frames) - s;
        ml::MultiArray input({1, cfg::numMelBins, cfg::melWindowSize},
                             ml::MultiArrayDataType::float32);
        float* out = input.dataAs<float>();
        for (std::size_t b = 0; b < bands; ++b) {
            // Band b is written at offset b * window, giving the [1, bands, window] layout, and
            // only the first n columns of each band row are filled.
            std::copy_n(mel[b].begin() + static_cast<std::ptrdiff_t>(s), n, out + b * window);
        }
        const ml::DictionaryFeatureProvider inputs({{"mel_input", ml::FeatureValue(input)}});
        const auto outputs = encoder.prediction(inputs);
        const auto value = outputs->featureValue("audio_features");
        const auto array = value ? value->multiArrayValue() : std::nullopt;
        if (!array) throw Qwen3AsrError::encoderFailed("No audio_features output");
        // A full window yields the fixed count. A partial one yields n divided by the downsample
        // factor f, rounded up, so n = 2f + 1 gives 3 vectors.
        const std::size_t k = n == window
                                  ? static_cast<std::size_t>(cfg::outputFramesPerWindow)
                                  : (n + cfg::convDownsampleFactor - 1) / cfg::convDownsampleFactor;
        // The output may hold more values than needed; only the first k vectors are kept, and too
        // few is an error.
        if (static_cast<std::size_t>(array->count()) < k * width) {
            throw Qwen3AsrError::encoderFailed("audio_features holds " +
                                               std::to_string(array->count()) +
                                               " values, expected at least " + std::to_string(k) +
                                               " x 1024 = " + std::to_string(k * width));
        }
        features.reserve(features.size() + k * width);
        for (std::size_t i = 0; i < k * width; ++i) {
            features.push_back(static_cast<float>(array->value(static_cast<std::int64_t>(i))));
        }
        // The running total is what transcribeLocked uses as the placeholder count.
        vectors += k;
    }
    return features;
}

}  // namespace sonaveil
