/*
 * Reads, writes and checks the LS-EEND configuration. decode accepts snake_case or camelCase keys
 * and requires all sixteen fields, but checks no ranges. validate enforces the ranges. It also
 * replays the size arithmetic of the feature provider and the model inputs, refusing any config
 * that would overflow int64, go past half the int range in the mel front end, or need at least 1
 * GiB of state tensors. encode writes camelCase keys, which decode reads back unchanged.
 */
#include "sonaveil/diarization/lseend/LSEENDMetadata.hpp"

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "json/JsonReader.hpp"
#include "sonaveil/diarization/lseend/LSEENDError.hpp"
#include "sonaveil/foundation/DecodingError.hpp"

namespace sonaveil {

namespace {

using Json = nlohmann::json;

// chunk_size -> chunkSize: words after the first are capitalised, underscores dropped;
// leading and trailing underscores stay.
std::string fromSnakeCase(const std::string& key) {
    // A key without underscores, camelCase included, passes through unchanged.
    if (key.find('_') == std::string::npos) return key;
    const std::size_t first = key.find_first_not_of('_');
    // An all-underscore key is also kept as is.
    if (first == std::string::npos) return key;
    const std::size_t last = key.find_last_not_of('_');
    std::string out = key.substr(0, first);
    bool firstWord = true;
    std::size_t i = first;
    while (i <= last) {
        if (key[i] == '_') {
            ++i;
            continue;
        }
        std::size_t end = key.find('_', i);
        if (end == std::string::npos || end > last + 1) end = last + 1;
        std::string word = key.substr(i, end - i);
        // Later words are lowercased before their first letter is capitalised, while the first
        // word keeps its case: enc_n_layers gives encNLayers, MAX_NSPKS gives MAXNspks, and
        // conv__delay gives convDelay.
        if (!firstWord) {
            for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        }
        out += word;
        firstWord = false;
        i = end;
    }
    return out + key.substr(last + 1);
}

// A missing field throws a DecodingError naming its camelCase key.
const Json& field(const std::map<std::string, const Json*>& keys, const std::string& name) {
    const auto it = keys.find(name);
    if (it == keys.end()) {
        throw DecodingError("No value associated with key '" + name + "'");
    }
    return *it->second;
}

std::int64_t intField(const std::map<std::string, const Json*>& keys, const std::string& name) {
    const Json& v = field(keys, name);
    if (v.is_number_integer()) return v.get<std::int64_t>();
    // An integral float within about ±9.2e18 is accepted, so 5.0 reads as 5; 5.5 or a value beyond
    // that range is refused.
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
            return static_cast<std::int64_t>(d);
        }
        throw DecodingError("Parsed JSON number <" + v.dump() + "> does not fit in Int for key '" +
                            name + "'");
    }
    throw DecodingError("Expected to decode Int for key '" + name + "' but found " +
                        std::string(v.type_name()) + " instead");
}

float floatField(const std::map<std::string, const Json*>& keys, const std::string& name) {
    const Json& v = field(keys, name);
    if (!v.is_number()) {
        throw DecodingError("Expected to decode Float for key '" + name + "' but found " +
                            std::string(v.type_name()) + " instead");
    }
    // Any JSON number is accepted and narrowed to float.
    return static_cast<float>(v.get<double>());
}

[[noreturn]] void refuse(const std::string& what) {
    throw LSEENDError::initializationFailed("Invalid LS-EEND config: " + what);
}

// Overflow refuses the config, naming the field responsible, instead of wrapping.
std::int64_t mul(std::int64_t a, std::int64_t b, const std::string& what) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) refuse(what + " is too large");
    return r;
}

std::int64_t add(std::int64_t a, std::int64_t b, const std::string& what) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) refuse(what + " is too large");
    return r;
}

// Bytes of a float tensor with its innermost dimension padded to a multiple of 16.
std::int64_t paddedBytes(const std::vector<std::int64_t>& shape, const std::string& name) {
    // Starts at four bytes per float; for example, shape {1, 5, 4} pads 4 to 16 and gives 4 × 1 ×
    // 5 × 16 = 320 bytes.
    std::int64_t n = 4;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        std::int64_t d = shape[k];
        if (k + 1 == shape.size()) d = add(d, 15, name) / 16 * 16;
        n = mul(n, d, name);
    }
    return n;
}

}  // namespace

// Smallest power of two at least winLength, so 400 gives 512; a non-positive winLength gives 0.
// Doubling stops before it could overflow.
std::int64_t LSEENDMetadata::nFFT() const noexcept {
    if (winLength <= 0) return 0;
    std::int64_t n = 1;
    while (n < winLength && n <= (INT64_MAX >> 1)) n <<= 1;
    return n;
}

// Does not validate. Unknown keys are ignored, and if one field appears in both spellings, one
// entry overwrites the other.
LSEENDMetadata LSEENDMetadata::decode(std::string_view json) {
    Json doc;
    try {
        // Parse failures are rethrown as DecodingError.
        doc = platform::json::parse(json);
    } catch (const Json::exception& e) {
        throw DecodingError(std::string("The given data was not valid JSON: ") + e.what());
    }
    if (!doc.is_object()) {
        throw DecodingError("Expected to decode Dictionary<String, Any> but found " +
                            std::string(doc.type_name()) + " instead");
    }
    std::map<std::string, const Json*> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys[fromSnakeCase(it.key())] = &it.value();

    LSEENDMetadata m;
    m.chunkSize = intField(keys, "chunkSize");
    m.frameDurationSeconds = floatField(keys, "frameDurationSeconds");
    m.maxSpeakers = intField(keys, "maxSpeakers");
    m.sampleRate = intField(keys, "sampleRate");
    m.maxNspks = intField(keys, "maxNspks");
    m.hopLength = intField(keys, "hopLength");
    m.winLength = intField(keys, "winLength");
    m.nMels = intField(keys, "nMels");
    m.contextSize = intField(keys, "contextSize");
    m.subsampling = intField(keys, "subsampling");
    m.convDelay = intField(keys, "convDelay");
    m.nUnits = intField(keys, "nUnits");
    m.nHeads = intField(keys, "nHeads");
    m.encNLayers = intField(keys, "encNLayers");
    m.decNLayers = intField(keys, "decNLayers");
    m.convKernelSize = intField(keys, "convKernelSize");
    return m;
}

std::string LSEENDMetadata::encode() const {
    Json j = Json::object();
    // Keys in field order (nlohmann sorts objects, so the text is assembled by hand).
    const std::vector<std::pair<std::string, Json>> fields = {
        {"chunkSize", chunkSize},     {"frameDurationSeconds", frameDurationSeconds},
        {"maxSpeakers", maxSpeakers}, {"sampleRate", sampleRate},
        {"maxNspks", maxNspks},       {"hopLength", hopLength},
        {"winLength", winLength},     {"nMels", nMels},
        {"contextSize", contextSize}, {"subsampling", subsampling},
        {"convDelay", convDelay},     {"nUnits", nUnits},
        {"nHeads", nHeads},           {"encNLayers", encNLayers},
        {"decNLayers", decNLayers},   {"convKernelSize", convKernelSize},
    };
    std::string out = "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ",";
        out += Json(fields[i].first).dump() + ":";
        // frameDurationSeconds is the only float field, so this branch prints it directly.
        if (fields[i].second.is_number_float()) {
            // The shortest text that reads back as the same 32-bit value ("0.02", not
            // 0.019999999552965164); JSON has no text for NaN or the infinities.
            char text[32];
            const auto [end, ec] = std::to_chars(text, text + sizeof text, frameDurationSeconds);
            // A non-finite value becomes null, which decode then refuses because floatField needs
            // a number.
            out += std::isfinite(frameDurationSeconds) && ec == std::errc() ? std::string(text, end)
                                                                            : std::string("null");
        } else {
            out += fields[i].second.dump();
        }
    }
    return out + "}";
}

// Throws LSEENDError::initializationFailed on the first problem it finds.
void LSEENDMetadata::validate() const {
    const std::vector<std::pair<const char*, std::int64_t>> positive = {
        {"chunkSize", chunkSize},
        {"maxSpeakers", maxSpeakers},
        {"sampleRate", sampleRate},
        {"maxNspks", maxNspks},
        {"hopLength", hopLength},
        {"winLength", winLength},
        {"nMels", nMels},
        {"subsampling", subsampling},
        {"nUnits", nUnits},
        {"nHeads", nHeads},
        {"encNLayers", encNLayers},
        {"decNLayers", decNLayers},
        {"convKernelSize", convKernelSize},
    };
    for (const auto& [name, value] : positive) {
        if (value <= 0)
            refuse(std::string(name) + " must be positive, got " + std::to_string(value));
    }
    if (convDelay < 0) refuse("convDelay must not be negative, got " + std::to_string(convDelay));
    if (contextSize < 0) {
        refuse("contextSize must not be negative, got " + std::to_string(contextSize));
    }
    // NaN needs its own check because it compares false with <= 0.
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0) {
        refuse("frameDurationSeconds must be a positive number");
    }
    if (nUnits % nHeads != 0) {
        refuse("nUnits (" + std::to_string(nUnits) + ") must be a multiple of nHeads (" +
               std::to_string(nHeads) + ")");
    }
    // Consecutive windows must overlap (or at least touch): a window shorter than the step
    // between windows would move the queue's read position past its data. A context too large
    // for the window's arithmetic is refused as such, not misread as a small one.
    if (add(mul(2, contextSize, "contextSize"), 1, "contextSize") < subsampling) {
        refuse("contextSize (" + std::to_string(contextSize) + ") is too small for subsampling (" +
               std::to_string(subsampling) + "): 2 * contextSize + 1 must be at least subsampling");
    }
    // The mel front end works in int.
    const std::vector<std::pair<const char*, std::int64_t>> frontEnd = {{"sampleRate", sampleRate},
                                                                        {"hopLength", hopLength},
                                                                        {"winLength", winLength},
                                                                        {"nMels", nMels}};
    for (const auto& [name, value] : frontEnd) {
        // The feature provider casts these to int when it builds its mel front end.
        if (value > (INT_MAX >> 1)) refuse(std::string(name) + " is too large");
    }
    const std::int64_t fft = nFFT();
    // For example, winLength 400 gives FFT 512, so a hopLength up to 512 passes.
    if (hopLength > fft) {
        refuse("hopLength (" + std::to_string(hopLength) + ") must not exceed the FFT size (" +
               std::to_string(fft) + ")");
    }

    // Window sizes of both queues and the inputs.
    const std::int64_t melChunk = mul(chunkSize, subsampling, "chunkSize");
    const std::int64_t audioChunk = mul(melChunk, hopLength, "chunkSize");
    add(audioChunk, fft, "chunkSize");
    // (chunkSize − 1) × subsampling + 2 × contextSize + 1 frames, checked again below with a mel
    // chunk added and scaled by nMels × 2.
    const std::int64_t frames = add(add(mul(chunkSize - 1, subsampling, "chunkSize"),
                                        mul(2, contextSize, "contextSize"), "contextSize"),
                                    1, "contextSize");
    mul(add(frames, melChunk, "chunkSize"), mul(nMels, 2, "nMels"), "nMels");
    // Same formula as the feature provider's flushSampleCount_.
    add(mul(hopLength, add(mul(convDelay, subsampling, "convDelay"), contextSize, "contextSize"),
            "convDelay"),
        fft / 2, "convDelay");
    // Length of the feature provider's decoder mask pattern.
    add(convDelay, chunkSize, "convDelay");
    // The output probabilities tensor, with its innermost dimension padded.
    paddedBytes({1, chunkSize, maxSpeakers}, "maxSpeakers");

    const std::int64_t hd = headDim();
    // Adds each state tensor's padded size in turn and refuses as soon as the running total
    // reaches 2^30 bytes, naming the field whose tensor crossed the limit.
    std::int64_t total = 0;
    const std::vector<std::pair<const char*, std::vector<std::int64_t>>> states = {
        {"encNLayers", {encNLayers, 1, nHeads, hd, hd}},
        {"encNLayers", {encNLayers, 1}},
        {"convKernelSize", {encNLayers, 1, convKernelSize, nUnits}},
        {"convDelay", {1, nUnits, mul(2, convDelay, "convDelay")}},
        {"maxNspks", {decNLayers, maxNspks, nHeads, hd, hd}},
        {"decNLayers", {decNLayers, 1}},
    };
    for (const auto& [name, shape] : states) {
        total = add(total, paddedBytes(shape, name), name);
        if (total >= (std::int64_t{1} << 30)) {
            refuse(std::string(name) + " makes the state tensors exceed 1 GiB");
        }
    }
}

}  // namespace sonaveil
