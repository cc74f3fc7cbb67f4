#pragma once
// The Magpie constants folder: the model configuration ("constants.json"), the speaker and
// audio-code embeddings, the text end-of-sequence id and the local transformer's weights, each
// tensor checked against the shape the configuration gives and kept flat in row-major order.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "sonaveil/tts/magpie/MagpieConstants.hpp"

namespace sonaveil {

struct MagpieModelConfig {
    std::int64_t dModel = MagpieConstants::dModel;
    std::int64_t numDecoderLayers = MagpieConstants::numDecoderLayers;
    std::int64_t numHeads = MagpieConstants::numHeads;
    std::int64_t headDim = MagpieConstants::headDim;
    std::int64_t numCodebooks = MagpieConstants::numCodebooks;
    std::int64_t numCodesPerCodebook = MagpieConstants::numCodesPerCodebook;
    std::int64_t maxCacheLength = MagpieConstants::maxCacheLength;
    std::int64_t maxTextLength = MagpieConstants::maxTextLength;
    std::int32_t audioBosId = MagpieConstants::audioBosId;
    std::int32_t audioEosId = MagpieConstants::audioEosId;
    std::int64_t speakerContextLength = MagpieConstants::speakerContextLength;

    // The decoder's layer-name tables hold this many layers.
    static constexpr std::int64_t maxDecoderLayers = 12;
    // Cache positions travel as float16, which counts whole numbers exactly up to 2048.
    static constexpr std::int64_t maxCacheLengthLimit = 2048;
    // Elements of one key or value cache tensor (cache length × heads × head width).
    static constexpr std::int64_t maxCacheElements = std::int64_t{1} << 22;

    // The JSON object of "constants.json": each key taken on its own, a missing key or one that
    // is not an integer in range keeps its default. Throws MagpieError::invalidConstants
    // ("constants.json: ...") when the text is not JSON or not an object. Values are not
    // checked here (see validate).
    static MagpieModelConfig decode(std::string_view json);
    // Throws MagpieError::invalidConstants ("constants.json: <key> must be ..., got <value>")
    // for values that would index or allocate past what the engine holds.
    void validate() const;

    bool operator==(const MagpieModelConfig&) const = default;
};

struct MagpieConstantsBundle {
    MagpieModelConfig config;
    // Five entries of speakerContextLength × dModel values.
    std::vector<std::vector<float>> speakerEmbeddings;
    // numCodebooks entries of numCodesPerCodebook × dModel values.
    std::vector<std::vector<float>> audioEmbeddings;
    std::int32_t textEosId = 0;
};

struct MagpieLocalTransformerWeights {
    std::vector<float> inProjWeight;    // [256, dModel]
    std::vector<float> inProjBias;      // [256]
    std::vector<float> posEmbedding;    // [10, 256]
    std::vector<float> norm1Weight;     // [256]
    std::vector<float> norm2Weight;     // [256]
    std::vector<float> saQkvWeight;     // [768, 256]
    std::vector<float> saOWeight;       // [256, 256]
    std::vector<float> ffnConv1Weight;  // [1024, 256] (a trailing 1 allowed)
    std::vector<float> ffnConv2Weight;  // [256, 1024] (a trailing 1 allowed)
    std::vector<std::vector<float>> outProjWeights;  // numCodebooks × [codes, 256]
    std::vector<std::vector<float>> outProjBiases;   // numCodebooks × [codes]
    std::int64_t localDim = MagpieConstants::localTransformerDim;
    std::int64_t dModel = MagpieConstants::dModel;
    std::int64_t ffnDim = MagpieConstants::localTransformerFfnDim;
    std::int64_t maxPositions = MagpieConstants::localTransformerMaxPositions;
    std::int64_t numCodebooks = MagpieConstants::numCodebooks;
    std::int64_t numCodesPerCodebook = MagpieConstants::numCodesPerCodebook;
};

namespace MagpieConstantsLoader {
// The bundle of the constants folder. Throws MagpieError (invalidConstants, modelFileNotFound,
// invalidNpyFile) or the read's std::system_error.
MagpieConstantsBundle load(const std::filesystem::path& folder);
// "constants.json" of the folder, the built-in defaults (with a warning) when absent; checked.
MagpieModelConfig loadConfig(const std::filesystem::path& folder);
// From "tokenizer_metadata.json": "eos_token_id", else "text_eos_id", else 0; never fails.
std::int32_t loadTextEosId(const std::filesystem::path& folder);
}  // namespace MagpieConstantsLoader

namespace MagpieLocalTransformerLoader {
// The weights of the folder's "local_transformer" folder. Throws MagpieError
// (modelFileNotFound, invalidNpyFile) or the read's std::system_error.
MagpieLocalTransformerWeights load(const std::filesystem::path& folder,
                                   const MagpieModelConfig& config);
// One file that has either shape; MagpieError::invalidNpyFile naming both otherwise.
std::vector<float> loadArray(const std::filesystem::path& file,
                             const std::vector<std::int64_t>& shape,
                             const std::vector<std::int64_t>& orShape);
}  // namespace MagpieLocalTransformerLoader

}  // namespace sonaveil
