#pragma once
// Constants of the Qwen3 recogniser: front-end sizes, encoder chunking, decoder dimensions, the
// special token ids of the chat prompt, generation limits, and the languages a caller may name
// with the tokens that ask the model for each.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace sonaveil::Qwen3AsrConfig {

inline constexpr std::int64_t sampleRate = 16000;
inline constexpr std::int64_t numMelBins = 128;
inline constexpr std::int64_t melWindowSize = 100;
inline constexpr std::int64_t convDownsampleFactor = 8;
inline constexpr std::int64_t outputFramesPerWindow = 13;
inline constexpr std::int64_t encoderDModel = 896;
inline constexpr std::int64_t encoderOutputDim = 1024;
inline constexpr std::int64_t encoderNumLayers = 18;
inline constexpr std::int64_t encoderNumHeads = 14;
inline constexpr std::int64_t hiddenSize = 1024;
inline constexpr std::int64_t intermediateSize = 3072;
inline constexpr std::int64_t numDecoderLayers = 28;
inline constexpr std::int64_t numAttentionHeads = 16;
inline constexpr std::int64_t numKVHeads = 8;
inline constexpr std::int64_t headDim = 128;
inline constexpr std::int64_t vocabSize = 151936;
inline constexpr double ropeTheta = 1000000.0;
inline constexpr std::array<std::int64_t, 3> mropeSection = {24, 20, 20};
inline constexpr std::int64_t audioStartTokenId = 151669;
inline constexpr std::int64_t audioEndTokenId = 151670;
inline constexpr std::int64_t audioTokenId = 151676;
inline constexpr std::int64_t asrTextTokenId = 151704;
inline const std::set<std::int64_t> eosTokenIds = {151645, 151643};
inline constexpr std::int64_t imStartTokenId = 151644;
inline constexpr std::int64_t imEndTokenId = 151645;
inline constexpr std::int64_t systemTokenId = 8948;
inline constexpr std::int64_t userTokenId = 872;
inline constexpr std::int64_t assistantTokenId = 77091;
inline constexpr std::int64_t newlineTokenId = 198;
inline constexpr std::int64_t maxSequenceLength = 4096;
inline constexpr double maxAudioSeconds = 30.0;
inline constexpr std::int64_t maxCacheSeqLen = 512;

enum class Language {
    chinese,
    english,
    cantonese,
    arabic,
    german,
    french,
    spanish,
    portuguese,
    indonesian,
    italian,
    korean,
    russian,
    thai,
    vietnamese,
    japanese,
    turkish,
    hindi,
    malay,
    dutch,
    swedish,
    danish,
    finnish,
    polish,
    czech,
    filipino,
    persian,
    greek,
    hungarian,
    macedonian,
    romanian,
};

// Every language, Chinese first, Romanian last.
const std::array<Language, 30>& allCases();

// The language code ("zh", "en", "yue", …).
std::string_view toRawValue(Language language) noexcept;
// Exact, case-sensitive match of a code.
std::optional<Language> fromRawValue(std::string_view rawValue) noexcept;
std::string_view englishName(Language language) noexcept;
// A code or an English name in any case; nothing is trimmed.
std::optional<Language> languageFrom(std::string_view text);

// The tokens the system turn carries to ask for the language: a common prefix, the language's
// one or two tokens and a common suffix.
const std::vector<std::int32_t>& languagePromptTokens(Language language);

}  // namespace sonaveil::Qwen3AsrConfig
