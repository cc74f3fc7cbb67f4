/*
 * Reads a language pack's fixed tensors and voice caches from disk and checks them before anything
 * uses them. load() reads the constants_bin float blobs and the SentencePiece tokenizer: a
 * 32-float bos embedding, a table of 1024-float rows and an optional 1024-float bos_before_voice.
 * loadVoice() sanitizes a voice name, reads its .safetensors file and hands the bytes to
 * parseVoice(). parseVoice() uses parseHeader() to turn the safetensors header into byte spans
 * that lie inside the buffer. It keeps only the per-layer self-attention cache and offset tensors
 * and requires them to form layers 0..n-1 of one shape. Every failure leaves as a LoadError whose
 * kind names the category and whose text carries the file name and the expected and actual
 * numbers.
 */
#include "sonaveil/tts/pocket_tts/PocketTtsConstantsLoader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "files/RegularFile.hpp"
#include "foundation/UnicodeText.hpp"
#include "json/JsonReader.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil::PocketTtsConstantsLoader {

namespace fs = std::filesystem;

namespace {

// Upper bound for the safetensors header length and the clamp for a reported end position, so that
// neither is cast or added past the int64 range.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Built once on first use and shared by every logging call in this file.
const AppLogger& constantsLoaderLogger() {
    static const AppLogger logger("PocketTtsConstantsLoader");
    return logger;
}

// Gives the prefix of a LoadError's what() text; the final return covers a Kind value outside the
// listed cases.
const char* kindName(LoadError::Kind kind) {
    switch (kind) {
        case LoadError::Kind::fileNotFound: return "file not found";
        case LoadError::Kind::invalidSize: return "invalid size";
        case LoadError::Kind::malformed: return "malformed";
        case LoadError::Kind::tokenizerLoadFailed: return "tokenizer load failed";
    }
    return "malformed";
}

std::string readWhole(const fs::path& file) { return platform::files::RegularFile(file).readAll(); }

// A byte view over the string's storage, so the string must stay alive while the span is read; the
// callers keep it in a local until parsing is done.
std::span<const std::uint8_t> asBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Little-endian float32 values (the host order on the platforms we build for).
std::vector<float> floatsOf(const std::uint8_t* data, std::size_t count) {
    // count is a number of floats, not bytes; the caller must guarantee 4 * count readable bytes
    // at data.
    std::vector<float> values(count);
    if (count > 0) std::memcpy(values.data(), data, count * sizeof(float));
    return values;
}

// How many floats a constants file must hold; rowsOf1024 accepts any positive multiple of 1024.
enum class SizeRule { exactly32, exactly1024, rowsOf1024 };

std::vector<float> readFloatFile(const fs::path& file, const std::string& shortName,
                                 SizeRule rule) {
    // Existence is checked first so that a missing file is reported as fileNotFound under its
    // short name rather than as a read failure.
    if (!fs::exists(file)) throw LoadError::fileNotFound(shortName);
    const std::string bytes = readWhole(file);
    // The float count is the byte size divided by 4, so 1 to 3 trailing bytes are dropped; e.g.
    // 4098 bytes give n = 1024 and pass exactly1024.
    const auto n = static_cast<std::int64_t>(bytes.size() / 4);
    const bool fits = rule == SizeRule::exactly32     ? n == 32
                      : rule == SizeRule::exactly1024 ? n == 1024
                                                      : n > 0 && n % 1024 == 0;
    if (!fits) {
        // Both 1024 rules report 1024 as expected; e.g. a 4100-byte table gives n = 1025, which is
        // no multiple of 1024, and throws invalidSize("text_embed_table", 1024, 1025).
        throw LoadError::invalidSize(shortName, rule == SizeRule::exactly32 ? 32 : 1024, n);
    }
    return floatsOf(asBytes(bytes).data(), static_cast<std::size_t>(n));
}

// Formats as "[2, 1, 512]"; an empty vector gives "[]".
std::string describeList(const std::vector<std::int64_t>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(values[i]);
    }
    return out + "]";
}

// A JSON number as a whole number, a fraction cut off; none outside int64 or not a number.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        // An unsigned value above the int64 maximum, such as 2^63, would turn negative in
        // get<int64_t>, so it yields none instead.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(kInt64Max)) {
            return std::nullopt;
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // trunc cuts toward zero, so 3.9 becomes 3 and -3.9 becomes -3 before the range test.
        const double d = std::trunc(value.get<double>());
        // -2^63 is the lowest int64; 2^63 is already above the highest.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// One header entry reduced to what parseVoice checks; byteOffset is absolute in the file buffer
// (data start already added) and byteCount is end minus begin.
struct SafetensorsTensor {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::int64_t byteOffset = 0;
    std::int64_t byteCount = 0;
};

// Parses the safetensors layout: an 8-byte little-endian header length, that many bytes of JSON,
// then the data area that all data_offsets count from. Every returned span is checked to end
// inside bytes, so later reads by byteOffset and byteCount stay in the buffer.
std::map<std::string, SafetensorsTensor> parseHeader(std::span<const std::uint8_t> bytes,
                                                     const std::string& file) {
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (bytes.size() < 8) throw LoadError::invalidSize(file + ": too small", 8, size);
    std::uint64_t n = 0;
    // Byte i supplies bits 8i to 8i+7, so the bytes 10 00 00 00 00 00 00 00 give a header of 16
    // bytes.
    for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(bytes[static_cast<std::size_t>(i)]) << (8 * i);
    if (n > static_cast<std::uint64_t>(kInt64Max)) {
        throw LoadError::invalidSize(
            file + ": header length " + std::to_string(n) + " exceeds Int.max", kInt64Max, size);
    }
    const auto headerLength = static_cast<std::int64_t>(n);
    // Subtracting from size avoids adding the header length to 8; once this check passes, size -
    // dataStart is never negative.
    if (size - 8 < headerLength) {
        throw LoadError::invalidSize(file + ": header overflow", size, headerLength);
    }
    nlohmann::json header;
    try {
        header =
            platform::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()) + 8,
                                                   static_cast<std::size_t>(headerLength)));
    } catch (const nlohmann::json::exception& error) {
        throw LoadError::malformed(file + ": header JSON parse failed: " + error.what());
    }
    // An array at the top level and any other non-object top level get different messages.
    if (header.is_array()) throw LoadError::malformed(file + ": header is not a JSON object");
    if (!header.is_object()) {
        throw LoadError::malformed(file +
                                   ": header JSON parse failed: the top level is no object");
    }

    const std::int64_t dataStart = 8 + headerLength;
    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto& [key, entry] : header.items()) {
        // __metadata__ and any non-object entry are skipped without error; an object missing
        // dtype, shape or a two-element data_offsets is malformed.
        if (key == "__metadata__" || !entry.is_object()) continue;
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() ||
            !shape->is_array() || offsets == entry.end() || !offsets->is_array() ||
            offsets->size() != 2) {
            throw LoadError::malformed(file + ": malformed entry '" + key + "'");
        }
        SafetensorsTensor tensor;
        tensor.dtype = dtype->get<std::string>();
        for (const auto& dimension : *shape) {
            const auto value = wholeNumber(dimension);
            // Each dimension must be a whole, non-negative number; a float such as 512.0 is taken
            // as 512.
            if (!value || *value < 0) throw LoadError::malformed(file + ": bad shape for '" + key + "'");
            tensor.shape.push_back(*value);
        }
        const auto begin = wholeNumber((*offsets)[0]);
        const auto end = wholeNumber((*offsets)[1]);
        if (!begin || !end || *begin < 0) {
            throw LoadError::malformed(file + ": bad offsets for '" + key + "'");
        }
        // An end before begin is reported as invalidSize with begin as expected and end as actual.
        if (*end < *begin) {
            throw LoadError::invalidSize(file + ": negative span for '" + key + "'", *begin, *end);
        }
        // Weighed by subtraction, so that no sum can wrap.
        if (*end > size - dataStart) {
            // Reach is where the tensor would end in the file, clamped to the int64 maximum when
            // dataStart + end would overflow; e.g. size 200, header 100 (dataStart 108) and end
            // 100 throw with reach 208.
            const std::int64_t reach = *end > kInt64Max - dataStart ? kInt64Max : dataStart + *end;
            throw LoadError::invalidSize(file + ": tensor '" + key + "' overflows file", size, reach);
        }
        // E.g. a 100-byte header and data_offsets [0, 40] give byteOffset 108 and byteCount 40.
        tensor.byteOffset = dataStart + *begin;
        tensor.byteCount = *end - *begin;
        tensors.emplace(key, std::move(tensor));
    }
    return tensors;
}

// Parses the layer number between "transformer.layers." and the next dot. A leading '+' is
// dropped, "07" reads as 7 and "-1" reads as -1, while an empty string or trailing non-digits give
// none.
std::optional<std::int64_t> layerIndex(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The keys come out in ascending order because std::map iterates sorted.
std::vector<std::int64_t> keysOf(const std::map<std::int64_t, const SafetensorsTensor*>& map) {
    std::vector<std::int64_t> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    return keys;
}

}  // namespace

// what() carries the full description; message_ keeps the bare message without the kind prefix or
// the numbers.
LoadError::LoadError(Kind kind, const std::string& description, std::string message,
                     std::int64_t expected, std::int64_t actual)
    : std::runtime_error(description),
      kind_(kind),
      message_(std::move(message)),
      expected_(expected),
      actual_(actual) {}

LoadError LoadError::fileNotFound(std::string message) {
    return LoadError(Kind::fileNotFound, std::string(kindName(Kind::fileNotFound)) + ": " + message,
                     message);
}

// E.g. invalidSize("bos_emb", 32, 31) reads "invalid size: bos_emb (expected 32, actual 31)".
LoadError LoadError::invalidSize(std::string message, std::int64_t expected, std::int64_t actual) {
    const std::string description = std::string(kindName(Kind::invalidSize)) + ": " + message +
                                    " (expected " + std::to_string(expected) + ", actual " +
                                    std::to_string(actual) + ")";
    return LoadError(Kind::invalidSize, description, std::move(message), expected, actual);
}

LoadError LoadError::malformed(std::string message) {
    return LoadError(Kind::malformed, std::string(kindName(Kind::malformed)) + ": " + message,
                     message);
}

LoadError LoadError::tokenizerLoadFailed(std::string message) {
    return LoadError(Kind::tokenizerLoadFailed,
                     std::string(kindName(Kind::tokenizerLoadFailed)) + ": " + message, message);
}

// Files are read in a fixed order and the first failure stops the load: bos_emb, text_embed_table,
// tokenizer.model, then the optional bos_before_voice.
PocketTtsConstantsBundle load(const fs::path& languageFolder) {
    const fs::path constants = languageFolder / "constants_bin";
    std::vector<float> bos = readFloatFile(constants / "bos_emb.bin", "bos_emb", SizeRule::exactly32);
    std::vector<float> table =
        readFloatFile(constants / "text_embed_table.bin", "text_embed_table", SizeRule::rowsOf1024);
    const fs::path tokenizerFile = constants / "tokenizer.model";
    if (!fs::exists(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
    const std::string model = readWhole(tokenizerFile);
    // Held in an optional so that construction can sit inside the try. Only the proto ParseError
    // becomes tokenizerLoadFailed; other exceptions pass through unchanged. After the try the
    // optional is always engaged, since the catch throws.
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(asBytes(model));
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.what());
    }
    std::optional<std::vector<float>> bosBeforeVoice;
    const fs::path bosBeforeVoiceFile = constants / "bos_before_voice.bin";
    // A missing bos_before_voice is not an error: the bundle carries nullopt and only a debug line
    // is logged.
    if (!fs::exists(bosBeforeVoiceFile)) {
        constantsLoaderLogger().debug(
            "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill "
            "will fail until the language pack is updated");
    } else {
        bosBeforeVoice = readFloatFile(bosBeforeVoiceFile, "bos_before_voice", SizeRule::exactly1024);
    }
    constantsLoaderLogger().info("Loaded PocketTTS constants from " +
                                 languageFolder.filename().string());
    return PocketTtsConstantsBundle{std::move(bos), std::move(table), std::move(*tokenizer),
                                    std::move(bosBeforeVoice)};
}

// Keeps only '_' and Unicode letters and numbers, so dots, slashes, dashes and spaces never reach
// the file name; e.g. "../alba-v2" becomes "albav2".
std::string sanitizedVoiceName(std::string_view name) {
    std::string kept;
    for (const char32_t c : unicode::scalars(name)) {
        if (c == U'_' || unicode::isLetter(c) || unicode::isNumber(c)) unicode::appendUtf8(kept, c);
    }
    return kept;
}

PocketTtsVoiceData loadVoice(std::string_view name, const fs::path& languageFolder) {
    const std::string sanitized = sanitizedVoiceName(name);
    // A name with nothing left after sanitizing is reported as fileNotFound, quoting the name as
    // given.
    if (sanitized.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(name));
    const fs::path file = languageFolder / "constants_bin" / (sanitized + ".safetensors");
    if (!fs::exists(file)) throw LoadError::fileNotFound(sanitized + ".safetensors");
    // bytes stays alive through parseVoice, which copies each layer cache out into its own vector
    // via floatsOf.
    const std::string bytes = readWhole(file);
    PocketTtsVoiceCacheSnapshot snapshot = parseVoice(asBytes(bytes), sanitized);
    constantsLoaderLogger().info("Loaded PocketTTS voice '" + sanitized + "' from safetensors (" +
                                 std::to_string(snapshot.layers.size()) + " layers, seq=" +
                                 std::to_string(snapshot.cacheSeqLen) + ")");
    // Only the cache snapshot is filled; the first two members stay empty and zero.
    return PocketTtsVoiceData{{}, 0, std::move(snapshot)};
}

// name only labels error messages; nothing is read from disk here.
PocketTtsVoiceCacheSnapshot parseVoice(std::span<const std::uint8_t> bytes, const std::string& name) {
    const std::string file = name + ".safetensors";
    const auto tensors = parseHeader(bytes, file);

    constexpr std::string_view prefix = "transformer.layers.";
    std::map<std::int64_t, const SafetensorsTensor*> caches;
    std::map<std::int64_t, const SafetensorsTensor*> offsets;
    for (const auto& [tensorName, tensor] : tensors) {
        // Names outside transformer.layers.<index>.<rest> or with an unreadable index are ignored,
        // as are suffixes other than the cache and offset ones; the suffix keeps its leading dot.
        if (!tensorName.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(tensorName).substr(prefix.size());
        const std::size_t dot = rest.find('.');
        if (dot == std::string_view::npos) continue;
        const auto index = layerIndex(rest.substr(0, dot));
        if (!index) continue;
        const std::string_view suffix = rest.substr(dot);
        if (suffix == ".self_attn/cache") {
            // If two names give one index, such as "03" and "3", the later one in name order
            // replaces the earlier.
            caches[*index] = &tensor;
        } else if (suffix == ".self_attn/offset") {
            offsets[*index] = &tensor;
        }
    }
    if (caches.empty()) {
        throw LoadError::invalidSize(file + ": no transformer.layers.*.self_attn/cache entries", 1, 0);
    }
    const std::vector<std::int64_t> cacheIndices = keysOf(caches);
    const std::vector<std::int64_t> offsetIndices = keysOf(offsets);
    // Every cache layer needs an offset layer and the reverse; e.g. caches [0, 1, 2] with offsets
    // [0, 2] fail here.
    if (cacheIndices != offsetIndices) {
        throw LoadError::malformed(file + ": cache/offset layer indices differ (caches: " +
                                   describeList(cacheIndices) +
                                   ", offsets: " + describeList(offsetIndices) + ")");
    }
    // The indices are sorted and unique, so they must be exactly 0..n-1; caches [0, 1, 3] fail
    // with expected 2 and actual 3. This also guarantees that caches.at(0) exists below.
    for (std::size_t i = 0; i < cacheIndices.size(); ++i) {
        if (cacheIndices[i] != static_cast<std::int64_t>(i)) {
            throw LoadError::invalidSize(
                file + ": layer indices not contiguous (gap at " + std::to_string(i) + ")",
                static_cast<std::int64_t>(i), cacheIndices[i]);
        }
    }
    // The shape must be [2, 1, seq, 16, 64] with only seq free; seq becomes cacheSeqLen, and every
    // other layer must match this shape exactly.
    const std::vector<std::int64_t>& firstShape = caches.at(0)->shape;
    if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[3] != 16 ||
        firstShape[4] != 64) {
        throw LoadError::malformed(file + ": unexpected cache shape " + describeList(firstShape));
    }

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = firstShape[2];
    for (const auto& [index, cache] : caches) {
        const std::string layer = std::to_string(index);
        if (cache->shape != firstShape) {
            throw LoadError::malformed(file + ": cache shape mismatch at layer " + layer + " (" +
                                       describeList(cache->shape) + " vs " +
                                       describeList(firstShape) + ")");
        }
        if (cache->dtype != "F32") {
            throw LoadError::malformed(file + ": layer " + layer + " cache dtype " + cache->dtype +
                                       " (want F32)");
        }
        PocketTtsVoiceCacheSnapshot::LayerCache layerCache;
        // Reads byteCount / 4 floats from the span that parseHeader already bounded to the buffer.
        layerCache.cache = floatsOf(bytes.data() + cache->byteOffset,
                                    static_cast<std::size_t>(cache->byteCount / 4));
        const SafetensorsTensor* offset = offsets.at(index);
        // Each offset tensor must be a single I64 value.
        if (offset->dtype != "I64" || offset->shape != std::vector<std::int64_t>{1}) {
            throw LoadError::malformed(file + ": layer " + layer + " offset shape/dtype unexpected (" +
                                       describeList(offset->shape) + ", " + offset->dtype + ")");
        }
        // The reader takes exactly the 8 bytes of the position, never bytes past the tensor.
        if (offset->byteCount != 8) {
            throw LoadError::invalidSize(file + ": layer " + layer + " offset span", 8,
                                         offset->byteCount);
        }
        std::uint64_t value = 0;
        // Little-endian decode of the position; a value of 2^63 or more turns negative in the cast
        // and is refused by the range check below.
        for (int i = 0; i < 8; ++i) {
            value |= static_cast<std::uint64_t>(bytes[static_cast<std::size_t>(offset->byteOffset + i)]) << (8 * i);
        }
        layerCache.offset = static_cast<std::int64_t>(value);
        // A position outside the cache would index past it when the voice is prefilled.
        if (layerCache.offset < 0 || layerCache.offset > 512) {
            throw LoadError::malformed(file + ": layer " + layer + " offset " +
                                       std::to_string(layerCache.offset) + " outside [0, 512]");
        }
        snapshot.layers.push_back(std::move(layerCache));
    }
    return snapshot;
}

}  // namespace sonaveil::PocketTtsConstantsLoader
