#pragma once
// Constants of the Cohere recogniser: audio windows, model dimensions (among them the decoder's
// key/value cache shape), the published front-end settings, special token ids and the languages
// with their ten-token decoder prompts.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sonaveil::CohereAsrConfig {

inline constexpr std::int64_t sampleRate = 16000;
inline constexpr float maxAudioSeconds = 35.0f;
inline constexpr std::int64_t maxSamples = 560000;
inline constexpr float chunkOverlapSeconds = 5.0f;
inline constexpr float chunkHopSeconds = maxAudioSeconds - chunkOverlapSeconds;
inline constexpr std::int64_t vocabSize = 16384;
inline constexpr std::int64_t encoderHiddenSize = 1280;
inline constexpr std::int64_t decoderHiddenSize = 1024;
inline constexpr std::int64_t numEncoderLayers = 48;
inline constexpr std::int64_t numDecoderLayers = 8;
inline constexpr std::int64_t numDecoderHeads = 8;
inline constexpr std::int64_t headDim = 128;
inline constexpr std::int64_t maxSeqLen = 108;
inline constexpr std::int64_t numMelBins = 128;

namespace MelSpec {
inline constexpr std::int64_t nFFT = 512;
inline constexpr std::int64_t hopLength = 160;
inline constexpr std::int64_t nMels = 128;
inline constexpr float fMin = 0.0f;
inline constexpr float fMax = 8000.0f;
inline constexpr float preemphasis = 0.97f;
}  // namespace MelSpec

namespace SpecialTokens {
inline constexpr int unkToken = 0;
inline constexpr int noSpeechToken = 1;
inline constexpr int padToken = 2;
inline constexpr int eosToken = 3;
inline constexpr int startToken = 4;
inline constexpr int startOfContext = 7;
inline constexpr int emoUndefined = 16;
inline constexpr int pnc = 5;
inline constexpr int noitn = 9;
inline constexpr int notimestamp = 11;
inline constexpr int nodiarize = 13;
inline constexpr int wordBoundary = 13764;
}  // namespace SpecialTokens

enum class Language {
    english,
    french,
    german,
    spanish,
    italian,
    portuguese,
    dutch,
    polish,
    greek,
    arabic,
    japanese,
    chinese,
    vietnamese,
    korean,
};

// Every language, English first, Korean last.
const std::array<Language, 14>& allCases();

// The language code ("en", "fr", …).
std::string_view toRawValue(Language language) noexcept;
// Exact, case-sensitive match of a language code.
std::optional<Language> fromRawValue(std::string_view rawValue) noexcept;
std::string_view englishName(Language language) noexcept;
// The decoder token that selects the language.
int tokenId(Language language) noexcept;
// The ten tokens the decoder is fed before it chooses: word boundary, start of context, start,
// undefined emotion, the language token twice, punctuation, no normalisation, no timestamps, no
// diarization.
std::vector<int> promptSequence(Language language);

}  // namespace sonaveil::CohereAsrConfig
