#pragma once
// PocketTTS's fixed values, its language packs, the two precisions of the flow language model
// and the engine's error.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sonaveil/tts/frontend/TTSError.hpp"

namespace sonaveil {

namespace PocketTtsConstants {
inline constexpr std::int64_t sampleRate = 24000;
inline constexpr std::int64_t samplesPerFrame = 1920;
inline constexpr std::int64_t latentDim = 32;
inline constexpr std::int64_t embeddingDim = 1024;
inline constexpr std::int64_t vocabSize = 4001;
inline constexpr std::int64_t transformerDim = 1024;
inline constexpr std::int64_t flowSteps = 8;
inline constexpr float temperature = 0.7f;
inline constexpr float eosThreshold = -4.0f;
inline constexpr std::int64_t shortTextFramesAfterEos = 3;
inline constexpr std::int64_t defaultFramesAfterEos = 1;
inline constexpr std::int64_t extraFramesAfterEos = 2;
inline constexpr std::int64_t shortTextWordLimit = 5;
inline constexpr std::int64_t maxTokensPerChunk = 50;
inline constexpr std::int64_t kvCacheLength = 512;
inline constexpr std::string_view defaultVoice = "alba";
inline constexpr std::int64_t maxVoiceFrames = 125;
inline constexpr std::string_view modelsDirectoryName = "Models";
}  // namespace PocketTtsConstants

enum class PocketTtsLanguage {
    english,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

// Every language pack in declaration order.
inline constexpr std::array<PocketTtsLanguage, 10> allPocketTtsLanguages = {
    PocketTtsLanguage::english,    PocketTtsLanguage::french24L,  PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,  PocketTtsLanguage::italian,    PocketTtsLanguage::italian24L,
    PocketTtsLanguage::portuguese, PocketTtsLanguage::portuguese24L,
    PocketTtsLanguage::spanish,    PocketTtsLanguage::spanish24L,
};

// Exact, case-sensitive match of a raw value.
std::optional<PocketTtsLanguage> pocketTtsLanguage(std::string_view rawValue);
std::string_view rawValue(PocketTtsLanguage language) noexcept;
// The pack's folder inside the model repository: "v2/" and the raw value.
std::string repositorySubdirectory(PocketTtsLanguage language);
// Transformer layers of the pack's step models, hence its key/value caches.
std::int64_t layerCount(PocketTtsLanguage language) noexcept;

enum class PocketTtsPrecision { fp16, int8 };
std::string_view precisionName(PocketTtsPrecision precision) noexcept;
// The flow language model folder of a pack for this precision.
std::string_view flowLmModelFileName(PocketTtsPrecision precision) noexcept;

// The engine's error has the four cases and texts of the generic synthesis error.
using PocketTTSError = TTSError;

}  // namespace sonaveil
