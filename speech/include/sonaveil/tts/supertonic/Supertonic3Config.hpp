#pragma once
// The engine configuration "tts.json" and the voice-style files of the Supertonic-3 engine.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sonaveil/tts/supertonic/Supertonic3Constants.hpp"

namespace sonaveil {

struct Supertonic3Config {
    struct AEConfig {
        std::int64_t sampleRate = Supertonic3Constants::sampleRate;
        std::int64_t baseChunkSize = Supertonic3Constants::baseChunkSize;
        bool operator==(const AEConfig&) const = default;
    };
    struct TTLConfig {
        std::int64_t chunkCompressFactor = Supertonic3Constants::chunkCompressFactor;
        std::int64_t latentDim = Supertonic3Constants::latentDim;
        bool operator==(const TTLConfig&) const = default;
    };

    AEConfig ae;
    TTLConfig ttl;

    static Supertonic3Config defaultConfig() { return {}; }

    // Decodes "tts.json". Every member must be an integer in its range (sample rate 1-192000,
    // base chunk 1-65536, compress factor 1-64, latent width 1-4096): a value outside would
    // divide by zero or size a latent no memory holds. Throws DecodingError.
    static Supertonic3Config decode(std::string_view json);
    std::string encode() const;

    bool operator==(const Supertonic3Config&) const = default;
};

// A voice-style file as decoded: each tensor's values three levels deep, its shape and type.
struct Supertonic3VoiceStyleData {
    struct Component {
        std::vector<std::vector<std::vector<float>>> data;
        std::vector<std::int64_t> dims;
        std::string type;
    };
    Component styleTtl;
    Component styleDp;

    // Throws DecodingError.
    static Supertonic3VoiceStyleData decode(std::string_view json);
};

struct Supertonic3VoiceStyle {
    std::string name;
    std::vector<float> ttlValues;
    std::vector<std::int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<std::int64_t> dpDims;

    // Reads a voice-style file (a regular file only). Throws Supertonic3Error:
    // voiceStyleLoadFailed or voiceStyleShapeMismatch.
    static Supertonic3VoiceStyle load(const std::filesystem::path& url);
    // The values of a component, outer list first.
    static std::vector<float> flatten(const std::vector<std::vector<std::vector<float>>>& data,
                                      const std::vector<std::int64_t>& dims);
};

}  // namespace sonaveil
