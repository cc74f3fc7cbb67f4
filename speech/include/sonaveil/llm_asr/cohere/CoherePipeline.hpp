#pragma once
// The Cohere recogniser: normalised log-mel features, one encoder pass per 35-second window,
// greedy decoding with the key/value caches kept outside the model, byte-token text, and long
// recordings cut into overlapping windows whose token lists are joined.
//
// The pipeline holds only its read-only mel extractor; models come with every call. Calls share
// nothing else, so they need no lock and may run from several threads at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ml/Model.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/llm_asr/cohere/CohereAsrConfig.hpp"
#include "sonaveil/llm_asr/cohere/CohereMelSpectrogram.hpp"

namespace sonaveil {

class CoherePipeline {
  public:
    enum class DecoderVariant { v2, v1 };
    static std::string_view name(DecoderVariant variant) noexcept;
    static std::string_view compiledFileName(DecoderVariant variant) noexcept;
    // v2 takes a full-width self-attention mask with future positions masked; v1 one that grows.
    static bool usesStaticSelfMask(DecoderVariant variant) noexcept;

    using Vocabulary = std::unordered_map<std::int64_t, std::string>;

    struct LoadedModels {
        std::shared_ptr<platform::ml::Model> encoder;
        std::shared_ptr<platform::ml::Model> decoder;
        Vocabulary vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v2;
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<int> tokenIds;
        double encoderSeconds = 0.0;
        double decoderSeconds = 0.0;
        double totalSeconds = 0.0;
    };

    struct EncoderOutput {
        platform::ml::MultiArray hiddenStates;
        int encoderLength = 0;
    };

    // Seconds on any fixed origin; must be safe to call from several threads.
    using Clock = std::function<double()>;

    // Without a clock the timings use the monotonic clock.
    explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel, Clock clock = {});
    virtual ~CoherePipeline() = default;

    const CohereMelSpectrogram& melExtractor() const noexcept { return *mel_; }

    // One window: audio beyond 35 s is ignored.
    virtual TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                           CohereAsrConfig::Language language, int maxNewTokens,
                                           float repetitionPenalty, int noRepeatNgram) const;
    // Any length: 35 s windows 30 s apart whose token lists are joined where they overlap.
    virtual TranscriptionResult transcribeLong(std::span<const float> audio,
                                               const LoadedModels& models,
                                               CohereAsrConfig::Language language, int maxNewTokens,
                                               float repetitionPenalty, int noRepeatNgram) const;
    // mel: at least 128 rows of at least 3500 values.
    virtual EncoderOutput encode(const std::vector<std::vector<float>>& mel, int validFrames,
                                 const platform::ml::Model& encoder) const;
    // The generated ids, without the end token.
    virtual std::vector<int> decode(const platform::ml::MultiArray& encoderHiddenStates,
                                    int encoderLength, CohereAsrConfig::Language language,
                                    int maxNewTokens, int noRepeatNgram,
                                    const platform::ml::Model& decoder, float repetitionPenalty,
                                    bool usesStaticSelfMask) const;

    // Models and vocabulary.
    static LoadedModels loadModels(const std::filesystem::path& encoderDir,
                                   const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir,
                                   DecoderVariant decoderVariant,
                                   platform::ml::ComputeUnits computeUnits);
    static Vocabulary loadVocabulary(const std::filesystem::path& directory);
    static int encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen,
                                  std::int64_t melFrames, std::int64_t encoderFrames);

    // Decoder loop helpers.
    static platform::ml::MultiArrayDataType cacheDataType(const platform::ml::Model& decoder);
    static void zeroFill(const platform::ml::MultiArray& array);
    static platform::ml::MultiArray makeCrossAttentionMask(std::int64_t encoderSequenceLength,
                                                           std::int64_t validLength,
                                                           platform::ml::MultiArrayDataType type);
    static platform::ml::MultiArray makeSelfAttentionMask(std::int64_t position,
                                                          bool usesStaticSelfMask,
                                                          platform::ml::MultiArrayDataType type);
    static std::vector<float> floatValues(const platform::ml::MultiArray& array);
    static void applyRepetitionPenalty(std::span<float> scores, std::span<const int> history,
                                       float penalty);
    static void applyNoRepeatNgram(std::span<float> scores, std::span<const int> history, int n);

    // Text.
    static std::string detokenize(std::span<const int> ids, const Vocabulary& vocabulary);
    static std::optional<std::uint8_t> byteTokenValue(std::string_view text);

    // Long audio: the [start, end) sample ranges of the windows, and the join of two token lists.
    static std::vector<std::pair<std::size_t, std::size_t>> longAudioWindows(
        std::size_t sampleCount);
    static std::vector<int> mergeOverlappingTokens(const std::vector<int>& previous,
                                                   const std::vector<int>& next,
                                                   std::size_t window = 32,
                                                   std::size_t minOverlap = 4);

  private:
    struct WindowResult {
        std::vector<int> ids;
        double encoderSeconds = 0.0;
        double decoderSeconds = 0.0;
    };
    WindowResult recogniseWindow(std::span<const float> samples, const LoadedModels& models,
                                 CohereAsrConfig::Language language, int maxNewTokens,
                                 float repetitionPenalty, int noRepeatNgram) const;
    double now() const;

    std::shared_ptr<const CohereMelSpectrogram> mel_;
    Clock clock_;
};

}  // namespace sonaveil
