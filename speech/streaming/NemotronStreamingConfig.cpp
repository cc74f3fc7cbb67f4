/*
 * Reads the streaming model's metadata.json into a NemotronStreamingConfig. Integer fields and
 * shape arrays are copied when present and exactly integral; keys that are absent or of another
 * kind keep the struct's defaults. The sizes that drive allocation are then bounded. A failed
 * bound throws ASRError::processingFailed naming the key and value. load reads a file's text and
 * hands it to parse.
 */
#include "sonaveil/streaming/NemotronStreamingConfig.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "json/JsonReader.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "vocabulary/FileText.hpp"

namespace sonaveil {

namespace {

// Limits far above any exported model, low enough that no product of them overflows.
constexpr std::int64_t kMaxFrames = 1 << 16;
constexpr std::int64_t kMaxWidth = 1 << 16;
constexpr std::int64_t kMaxLayers = 256;
// Caps the element count of one cache shape.
constexpr std::int64_t kMaxCacheElements = std::int64_t{1} << 30;

// Accepts JSON integers and integral floats: 16000.0 gives 16000, while 2.5, NaN and unsigned
// values above INT64_MAX give nullopt. The ±9.2e18 bound keeps the float-to-int64 cast within
// int64's range.
std::optional<std::int64_t> exactInteger(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && d >= -9.2e18 && d <= 9.2e18) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

// An absent or non-integral value leaves field at its prior value.
void readInt(const nlohmann::json& root, const char* key, std::int64_t& field) {
    const auto it = root.find(key);
    if (it == root.end()) return;
    if (const auto v = exactInteger(*it)) field = *v;
}

// The shape is replaced only when the value is an array whose every element is integral; one bad
// element keeps the previous shape whole.
void readShape(const nlohmann::json& root, const char* key, std::vector<std::int64_t>& field) {
    const auto it = root.find(key);
    if (it == root.end() || !it->is_array()) return;
    std::vector<std::int64_t> shape;
    for (const auto& element : *it) {
        const auto v = exactInteger(element);
        if (!v) return;
        shape.push_back(*v);
    }
    field = std::move(shape);
}

void requireRange(std::int64_t value, std::int64_t low, std::int64_t high, const char* key) {
    if (value < low || value > high) {
        throw ASRError::processingFailed(std::string("Invalid metadata.json value for \"") + key +
                                         "\": " + std::to_string(value));
    }
}

void requireShape(const std::vector<std::int64_t>& shape, const char* key) {
    // requireRange(-1, 0, 0, key) always throws, reporting an empty shape or one over 8 dimensions
    // through the same error.
    if (shape.empty() || shape.size() > 8) requireRange(-1, 0, 0, key);
    std::int64_t count = 1;
    for (const std::int64_t d : shape) {
        requireRange(d, 1, kMaxCacheElements, key);
        // The check runs before multiplying, so count never exceeds the limit: [1024, 1024, 1024]
        // reaches exactly 2^30, and a fourth dimension of 2 throws.
        if (count > kMaxCacheElements / d) requireRange(-1, 0, 0, key);
        count *= d;
    }
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::parse(std::string_view json) {
    const auto root = platform::json::parse(json);
    if (!root.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
    NemotronStreamingConfig c;
    readInt(root, "sample_rate", c.sampleRate);
    readInt(root, "mel_features", c.melFeatures);
    readInt(root, "chunk_mel_frames", c.chunkMelFrames);
    readInt(root, "chunk_ms", c.chunkMs);
    readInt(root, "pre_encode_cache", c.preEncodeCache);
    readInt(root, "total_mel_frames", c.totalMelFrames);
    readInt(root, "vocab_size", c.vocabSize);
    readInt(root, "blank_idx", c.blankIdx);
    readInt(root, "encoder_dim", c.encoderDim);
    readInt(root, "decoder_hidden", c.decoderHidden);
    readInt(root, "decoder_layers", c.decoderLayers);
    readShape(root, "cache_channel_shape", c.cacheChannelShape);
    readShape(root, "cache_time_shape", c.cacheTimeShape);

    // The sizes decide allocations and the chunk length: outside input, so bounded here.
    requireRange(c.melFeatures, 1, kMaxWidth, "mel_features");
    requireRange(c.chunkMelFrames, 1, kMaxFrames, "chunk_mel_frames");
    requireRange(c.totalMelFrames, 1, kMaxFrames, "total_mel_frames");
    // pre_encode_cache may not exceed total_mel_frames, whose own bound is checked on the line
    // before.
    requireRange(c.preEncodeCache, 0, c.totalMelFrames, "pre_encode_cache");
    requireRange(c.blankIdx, 0, INT32_MAX, "blank_idx");
    requireRange(c.decoderHidden, 1, kMaxWidth, "decoder_hidden");
    requireRange(c.decoderLayers, 1, kMaxLayers, "decoder_layers");
    requireShape(c.cacheChannelShape, "cache_channel_shape");
    requireShape(c.cacheTimeShape, "cache_time_shape");
    return c;
}

NemotronStreamingConfig NemotronStreamingConfig::load(const std::filesystem::path& url) {
    return parse(vocabulary::readFileText(url));
}

}  // namespace sonaveil
