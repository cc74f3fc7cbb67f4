/*
 * Reads a Magpie model folder into memory. constants.json becomes a MagpieModelConfig, which is
 * decoded leniently and then validated, and its sizes fix the expected shapes of the speaker,
 * audio-embedding and local-transformer .npy tensors read after it, so the config must be loaded
 * first. A missing tensor file raises modelFileNotFound, a wrong shape fails through NpyReader or
 * invalidNpyFile, and bad constants raise invalidConstants. The text end-of-sequence id comes from
 * optional tokenizer metadata and falls back to 0.
 */
#include "sonaveil/tts/magpie/MagpieConstantsBundle.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "files/RegularFile.hpp"
#include "json/JsonReader.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/frontend/NpyReader.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"

namespace sonaveil {

namespace fs = std::filesystem;

namespace {

// Function-local statics give each loader one logger, created on first use.
const AppLogger& magpieConstantsLogger() {
    static const AppLogger logger("MagpieConstantsLoader");
    return logger;
}

const AppLogger& magpieLocalTransformerLogger() {
    static const AppLogger logger("MagpieLocalTransformerLoader");
    return logger;
}

// The error_code overload makes a path that cannot be inspected count as absent instead of
// throwing.
bool magpiePathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A JSON integer within [low, high]; none for anything else.
std::optional<std::int64_t> magpieInteger(const nlohmann::json& object, const char* key,
                                          std::int64_t low, std::int64_t high) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned JSON values are compared as uint64, so a value such as 2^63 is rejected instead of
    // wrapping to a negative int64.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(high)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    const auto value = it->get<std::int64_t>();
    if (value < low || value > high) return std::nullopt;
    return value;
}

// Shared failure for validate: it throws invalidConstants with the text "constants.json: key must
// be rule, got value".
[[noreturn]] void refuse(const std::string& key, const std::string& rule, std::int64_t value) {
    throw MagpieError::invalidConstants("constants.json: " + key + " must be " + rule + ", got " +
                                        std::to_string(value));
}

// Formats a shape for error text, e.g. {3, 4} becomes "[3, 4]" and an empty shape becomes "[]".
std::string magpieShapeText(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

// One tensor file: absent is modelFileNotFound(missingName), the shape must be `shape`.
std::vector<float> loadTensor(const fs::path& file, const std::string& missingName,
                              const std::vector<std::int64_t>& shape) {
    // The existence check comes first, so a missing file is reported as modelFileNotFound under
    // the caller's display name.
    if (!magpiePathExists(file)) throw MagpieError::modelFileNotFound(missingName);
    NpyReader::Array array = NpyReader::read(file);
    array.requireShape(shape, file.filename().string());
    // The data is moved out to avoid copying the tensor; the values keep the flat order in which
    // NpyReader returned them.
    return std::move(array.data);
}

}  // namespace

// Parsing is lenient. A key that is absent, not an integer or out of range leaves the member's
// default, and unknown keys are ignored. Range and consistency checks are left to validate(), so
// only a parse failure or a non-object top level throws here.
MagpieModelConfig MagpieModelConfig::decode(std::string_view text) {
    nlohmann::json json;
    try {
        json = platform::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw MagpieError::invalidConstants(std::string("constants.json: ") + e.what());
    }
    if (!json.is_object()) {
        throw MagpieError::invalidConstants(std::string("constants.json: expected an object, got ") +
                                            json.type_name());
    }
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t i32min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t i32max = std::numeric_limits<std::int32_t>::max();
    MagpieModelConfig c;
    // take accepts any int64 value, but a float such as "d_model": 768.0 is not a JSON integer, so
    // dModel keeps its default.
    const auto take = [&](const char* key, std::int64_t& field) {
        if (const auto v = magpieInteger(json, key, i64min, i64max)) field = *v;
    };
    take("d_model", c.dModel);
    take("num_decoder_layers", c.numDecoderLayers);
    take("num_heads", c.numHeads);
    take("head_dim", c.headDim);
    take("num_codebooks", c.numCodebooks);
    take("num_codes_per_codebook", c.numCodesPerCodebook);
    take("max_cache_length", c.maxCacheLength);
    take("max_text_length", c.maxTextLength);
    // The audio token ids must fit in int32, so a value of 3000000000 is treated as absent and the
    // default stays.
    if (const auto v = magpieInteger(json, "audio_bos_id", i32min, i32max)) {
        c.audioBosId = static_cast<std::int32_t>(*v);
    }
    if (const auto v = magpieInteger(json, "audio_eos_id", i32min, i32max)) {
        c.audioEosId = static_cast<std::int32_t>(*v);
    }
    take("speaker_context_length", c.speakerContextLength);
    return c;
}

// The checks run in a fixed order, and the first broken rule throws, so each message names one
// key.
void MagpieModelConfig::validate() const {
    if (numDecoderLayers < 0 || numDecoderLayers > maxDecoderLayers) {
        refuse("num_decoder_layers", "between 0 and " + std::to_string(maxDecoderLayers),
               numDecoderLayers);
    }
    // Zero codebooks passes, which makes the per-codebook tensor loops load nothing.
    if (numCodebooks < 0) refuse("num_codebooks", "at least 0", numCodebooks);
    const std::pair<const char*, std::int64_t> positive[] = {
        {"d_model", dModel},
        {"num_heads", numHeads},
        {"head_dim", headDim},
        {"num_codes_per_codebook", numCodesPerCodebook},
        {"speaker_context_length", speakerContextLength},
    };
    for (const auto& [key, value] : positive) {
        if (value < 1) refuse(key, "at least 1", value);
    }
    // The speaker context is prefilled into the cache, and generation needs room after it.
    if (maxCacheLength <= speakerContextLength) {
        refuse("max_cache_length",
               "above speaker_context_length (" + std::to_string(speakerContextLength) + ")",
               maxCacheLength);
    }
    if (maxCacheLength > maxCacheLengthLimit) {
        refuse("max_cache_length", "at most " + std::to_string(maxCacheLengthLimit),
               maxCacheLength);
    }
    // Each cache tensor holds numHeads × headDim × maxCacheLength elements. Both products are
    // overflow-checked, e.g. 12 heads × 64 × 2048 = 1572864 must not exceed maxCacheElements.
    std::int64_t perPosition = 0;
    std::int64_t elements = 0;
    if (__builtin_mul_overflow(numHeads, headDim, &perPosition) ||
        __builtin_mul_overflow(perPosition, maxCacheLength, &elements) ||
        elements > maxCacheElements) {
        refuse("max_cache_length",
               "such that max_cache_length \u00d7 num_heads \u00d7 head_dim is at most " +
                   std::to_string(maxCacheElements) + " (num_heads " + std::to_string(numHeads) +
                   ", head_dim " + std::to_string(headDim) + ")",
               maxCacheLength);
    }
    // The BOS id selects a row of an audio embedding table that has numCodesPerCodebook rows, so
    // with 1024 codes it must lie in 0..1023.
    if (audioBosId < 0 || audioBosId >= numCodesPerCodebook) {
        refuse("audio_bos_id",
               "between 0 and " + std::to_string(numCodesPerCodebook - 1) +
                   " (a row of the codebook)",
               audioBosId);
    }
}

namespace MagpieConstantsLoader {

// A missing file yields the default config without running validate(). A file that is present must
// read, parse and validate, or invalidConstants is thrown.
MagpieModelConfig loadConfig(const fs::path& folder) {
    const fs::path file = folder / MagpieConstants::Files::constantsJsonFile;
    if (!magpiePathExists(file)) {
        magpieConstantsLogger().warning("constants.json missing; falling back to built-in defaults");
        return MagpieModelConfig{};
    }
    std::string text;
    try {
        // Read errors are rewrapped so callers see the same error kind for read, parse and
        // validation problems.
        text = platform::files::RegularFile(file).readAll();
    } catch (const std::exception& e) {
        throw MagpieError::invalidConstants(std::string("constants.json: ") + e.what());
    }
    MagpieModelConfig config = MagpieModelConfig::decode(text);
    config.validate();
    return config;
}

// This is best effort: a missing, unreadable, non-JSON or non-object file, or one without a usable
// id, gives 0.
std::int32_t loadTextEosId(const fs::path& folder) {
    const fs::path file = folder / MagpieConstants::Files::tokenizerMetadataFile;
    if (!magpiePathExists(file)) return 0;
    try {
        const nlohmann::json json =
            platform::json::parse(platform::files::RegularFile(file).readAll());
        if (!json.is_object()) return 0;
        // An id that does not fit counts as absent.
        constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
        // eos_token_id takes precedence over text_eos_id. If the first key is absent, not an
        // integer or outside int32, the second is tried.
        for (const char* key : {"eos_token_id", "text_eos_id"}) {
            if (const auto id = magpieInteger(json, key, low, high)) {
                return static_cast<std::int32_t>(*id);
            }
        }
    } catch (const std::exception&) {
        // Unreadable or not JSON: no id.
    }
    return 0;
}

// The config is loaded first because its sizes set each tensor's expected shape. The first missing
// or misshapen file aborts the whole bundle.
MagpieConstantsBundle load(const fs::path& folder) {
    MagpieConstantsBundle bundle;
    bundle.config = loadConfig(folder);
    const MagpieModelConfig& c = bundle.config;
    // numSpeakers is an engine constant, not a config value. Each speaker_i.npy below it must
    // exist and hold speakerContextLength × dModel floats.
    for (std::int64_t i = 0; i < MagpieConstants::numSpeakers; ++i) {
        const std::string name = MagpieConstants::Files::speakerFile(i);
        bundle.speakerEmbeddings.push_back(
            loadTensor(folder / name, name, {c.speakerContextLength, c.dModel}));
    }
    // There is one embedding table per codebook, with numCodesPerCodebook rows of dModel values.
    for (std::int64_t k = 0; k < c.numCodebooks; ++k) {
        const std::string name = MagpieConstants::Files::audioEmbeddingFile(k);
        bundle.audioEmbeddings.push_back(
            loadTensor(folder / name, name, {c.numCodesPerCodebook, c.dModel}));
    }
    // This is read last, and it returns 0 instead of throwing for a missing or bad tokenizer file,
    // so it does not abort an otherwise complete load.
    bundle.textEosId = loadTextEosId(folder);
    magpieConstantsLogger().info(
        "Loaded Magpie constants: " + std::to_string(bundle.speakerEmbeddings.size()) +
        " speakers \u00d7 " + std::to_string(c.speakerContextLength) + "\u00d7" +
        std::to_string(c.dModel) + ", " + std::to_string(bundle.audioEmbeddings.size()) +
        " codebooks \u00d7 " + std::to_string(c.numCodesPerCodebook) + "\u00d7" +
        std::to_string(c.dModel) + ", textEosId=" + std::to_string(bundle.textEosId));
    return bundle;
}

}  // namespace MagpieConstantsLoader

namespace MagpieLocalTransformerLoader {

// Accepts either of two shapes. The caller has already checked that the file exists.
std::vector<float> loadArray(const fs::path& file, const std::vector<std::int64_t>& shape,
                             const std::vector<std::int64_t>& orShape) {
    const std::string name = file.filename().string();
    NpyReader::Array array = NpyReader::read(file);
    // For the callers here the two shapes differ only by a trailing axis of length 1, so the flat
    // data has the same order in both.
    if (array.shape != shape && array.shape != orShape) {
        throw MagpieError::invalidNpyFile(name, "expected shape " + magpieShapeText(shape) +
                                                    " or " + magpieShapeText(orShape) + ", got " +
                                                    magpieShapeText(array.shape));
    }
    return std::move(array.data);
}

// The config supplies dModel, numCodebooks and numCodesPerCodebook for the tensor shapes, while
// the local width, FFN width and position count are compile-time constants. A missing directory or
// file raises modelFileNotFound with a directory-relative name.
MagpieLocalTransformerWeights load(const fs::path& folder, const MagpieModelConfig& config) {
    namespace LT = MagpieConstants::Files::LocalTransformer;
    const std::string dirName(LT::localTransformerDirectory);
    const fs::path dir = folder / dirName;
    if (!magpiePathExists(dir)) throw MagpieError::modelFileNotFound(dirName);
    constexpr std::int64_t local = MagpieConstants::localTransformerDim;
    constexpr std::int64_t ffn = MagpieConstants::localTransformerFfnDim;
    constexpr std::int64_t positions = MagpieConstants::localTransformerMaxPositions;
    // Error names are prefixed with the directory name, so a missing file is located within the
    // model folder.
    const auto tensor = [&](std::string_view name, const std::vector<std::int64_t>& shape) {
        return loadTensor(dir / name, dirName + "/" + std::string(name), shape);
    };
    // Convolution weights may be stored with a trailing kernel axis of 1. Both layouts hold the
    // same values in the same order, so either is taken as a plain matrix.
    const auto eitherShape = [&](std::string_view name, const std::vector<std::int64_t>& shape,
                                 const std::vector<std::int64_t>& orShape) {
        const fs::path file = dir / name;
        if (!magpiePathExists(file)) {
            throw MagpieError::modelFileNotFound(dirName + "/" + std::string(name));
        }
        return loadArray(file, shape, orShape);
    };
    MagpieLocalTransformerWeights w;
    w.inProjWeight = tensor(LT::inProjWeightFile, {local, config.dModel});
    w.inProjBias = tensor(LT::inProjBiasFile, {local});
    w.posEmbedding = tensor(LT::posEmbFile, {positions, local});
    w.norm1Weight = tensor(LT::norm1WeightFile, {local});
    w.norm2Weight = tensor(LT::norm2WeightFile, {local});
    // The fused projection has 3 × local rows and local columns.
    w.saQkvWeight = tensor(LT::saQkvWeightFile, {3 * local, local});
    w.saOWeight = tensor(LT::saOWeightFile, {local, local});
    w.ffnConv1Weight = eitherShape(LT::ffnConv1WeightFile, {ffn, local}, {ffn, local, 1});
    w.ffnConv2Weight = eitherShape(LT::ffnConv2WeightFile, {local, ffn}, {local, ffn, 1});
    // Weight and bias are appended together, so both vectors have one entry per codebook, in index
    // order.
    for (std::int64_t k = 0; k < config.numCodebooks; ++k) {
        w.outProjWeights.push_back(
            tensor(LT::outProjWeightFile(k), {config.numCodesPerCodebook, local}));
        w.outProjBiases.push_back(tensor(LT::outProjBiasFile(k), {config.numCodesPerCodebook}));
    }
    // The sizes are copied in so users of the weights can index the flat arrays without the
    // config.
    w.dModel = config.dModel;
    w.numCodebooks = config.numCodebooks;
    w.numCodesPerCodebook = config.numCodesPerCodebook;
    magpieLocalTransformerLogger().info(
        "Loaded local transformer weights: localDim=" + std::to_string(local) +
        ", ffnDim=" + std::to_string(ffn) + ", maxPositions=" + std::to_string(positions) +
        ", codebooks=" + std::to_string(config.numCodebooks));
    return w;
}

}  // namespace MagpieLocalTransformerLoader

}  // namespace sonaveil
