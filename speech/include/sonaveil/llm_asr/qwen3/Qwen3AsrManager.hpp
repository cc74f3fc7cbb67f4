#pragma once
// The Qwen3 speech recogniser: log-mel features, the audio encoder in one-second chunks, a chat
// prompt whose audio placeholders carry the encoder's vectors, greedy generation on the stateful
// decoder, and byte-level text.
//
// One mutex covers each whole operation, so transcriptions on one manager run one after another.
// Models load outside it and are swapped in under it: a transcription that arrives meanwhile
// runs with the models it finds.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ml/Model.hpp"
#include "sonaveil/llm_asr/qwen3/EmbeddingWeights.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrConfig.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrModels.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3RoPE.hpp"
#include "sonaveil/llm_asr/qwen3/WhisperMelSpectrogram.hpp"

namespace sonaveil {

class Qwen3AsrManager {
  public:
    static constexpr int defaultMaxNewTokens = 512;

    Qwen3AsrManager();
    virtual ~Qwen3AsrManager() = default;
    Qwen3AsrManager(const Qwen3AsrManager&) = delete;
    Qwen3AsrManager& operator=(const Qwen3AsrManager&) = delete;

    // Loads a model folder; on success its models replace the current ones.
    void loadModels(const std::filesystem::path& folder,
                    platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all);
    // Uses models loaded elsewhere.
    void setModels(Qwen3AsrModels models);
    bool isLoaded() const;

    // 16 kHz mono samples to text. language: a code or English name; an unknown one is logged
    // and the model detects the language.
    virtual std::string transcribe(std::span<const float> audioSamples,
                                   const std::optional<std::string>& language,
                                   int maxNewTokens = defaultMaxNewTokens);
    std::string transcribe(std::span<const float> audioSamples,
                           std::optional<Qwen3AsrConfig::Language> language,
                           int maxNewTokens = defaultMaxNewTokens);
    // From a ready log-mel matrix: 128 rows of equal length.
    std::string transcribe(const std::vector<std::vector<float>>& melSpectrogram,
                           const std::optional<std::string>& language,
                           int maxNewTokens = defaultMaxNewTokens);

    // The prompt for N audio vectors, with the language's tokens in the system turn.
    static std::vector<std::int32_t> buildPrompt(std::size_t audioTokens,
                                                 std::optional<Qwen3AsrConfig::Language> language);
    // Greedy generation from prompt embeddings (promptLength rows of 1024 floats, row-major).
    // Returns the generated ids without the stop token.
    std::vector<std::int64_t> generate(std::span<const float> embeddings, std::int64_t promptLength,
                                       int maxNewTokens, const platform::ml::Model& decoder,
                                       const EmbeddingWeights& embeddingWeights) const;
    // Generated ids to text through the vocabulary's byte-level pieces.
    static std::string decodeTokens(std::span<const std::int64_t> tokens,
                                    const Qwen3AsrModels::Vocabulary& vocabulary);

    const Qwen3RoPE& rope() const noexcept { return rope_; }

  private:
    std::string transcribeLocked(const std::vector<std::vector<float>>& mel,
                                 const std::optional<std::string>& language, int maxNewTokens);
    std::vector<float> encode(const std::vector<std::vector<float>>& mel,
                              const platform::ml::Model& encoder, std::size_t& vectors) const;

    mutable std::mutex mutex_;
    std::optional<Qwen3AsrModels> models_;
    const Qwen3RoPE rope_;
    WhisperMelSpectrogram melExtractor_;
};

}  // namespace sonaveil
