#pragma once
// The plain records callers exchange with the Magpie engine: languages, speakers, synthesis
// options, ready-made token ids and the result with its timings.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sonaveil/tts/magpie/MagpieConstants.hpp"

namespace sonaveil {

enum class MagpieLanguage { english, spanish, german, french, italian, vietnamese, mandarin, hindi };

inline constexpr std::array<MagpieLanguage, 8> allMagpieLanguages = {
    MagpieLanguage::english,  MagpieLanguage::spanish,    MagpieLanguage::german,
    MagpieLanguage::french,   MagpieLanguage::italian,    MagpieLanguage::vietnamese,
    MagpieLanguage::mandarin, MagpieLanguage::hindi};

// The language code ("en", "es", ...): what log lines and error texts show.
std::string_view toRawValue(MagpieLanguage language) noexcept;
// Exactly the eight codes, case-sensitive.
std::optional<MagpieLanguage> magpieLanguageFromRawValue(std::string_view code) noexcept;

enum class MagpieSpeaker : std::int64_t { john = 0, sofia = 1, aria = 2, jason = 3, leo = 4 };

inline constexpr std::array<MagpieSpeaker, 5> allMagpieSpeakers = {
    MagpieSpeaker::john, MagpieSpeaker::sofia, MagpieSpeaker::aria, MagpieSpeaker::jason,
    MagpieSpeaker::leo};

// The index into the speaker context embeddings.
constexpr std::int64_t toRawValue(MagpieSpeaker speaker) noexcept {
    return static_cast<std::int64_t>(speaker);
}
std::optional<MagpieSpeaker> magpieSpeakerFromRawValue(std::int64_t raw) noexcept;
std::string_view displayName(MagpieSpeaker speaker) noexcept;

struct MagpieSynthesisOptions {
    float temperature = MagpieConstants::defaultTemperature;
    std::int64_t topK = MagpieConstants::defaultTopK;
    std::int64_t maxSteps = MagpieConstants::defaultMaxSteps;
    std::int64_t minFrames = MagpieConstants::defaultMinFrames;
    float cfgScale = MagpieConstants::defaultCfgScale;
    // Absent: a fresh random seed per run.
    std::optional<std::uint64_t> seed;
    bool peakNormalize = true;
    bool allowIpaOverride = true;

    static MagpieSynthesisOptions defaultOptions() { return {}; }
    bool operator==(const MagpieSynthesisOptions&) const = default;
};

// Ids already computed in the token space of the language's tokenizer.
struct MagpiePhonemeTokens {
    std::vector<std::int32_t> tokenIds;
    MagpieLanguage language = MagpieLanguage::english;
    bool operator==(const MagpiePhonemeTokens&) const = default;
};

// Seconds per stage.
struct MagpieSynthesisTimings {
    double textEncoderSeconds = 0;
    double prefillSeconds = 0;
    double arLoopSeconds = 0;
    double decoderStepSeconds = 0;
    double samplerSeconds = 0;
    double nanocodecSeconds = 0;
    bool operator==(const MagpieSynthesisTimings&) const = default;
};

struct MagpieSynthesisResult {
    std::vector<float> samples;
    std::int64_t sampleRate = MagpieConstants::sampleRate;
    std::int64_t codeCount = 0;
    bool finishedOnEos = false;
    MagpieSynthesisTimings timings;

    // Seconds of audio; 0 without a sample rate.
    double duration() const noexcept {
        return sampleRate > 0 ? static_cast<double>(samples.size()) / static_cast<double>(sampleRate)
                              : 0.0;
    }
};

}  // namespace sonaveil
