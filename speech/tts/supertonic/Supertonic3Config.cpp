/*
 * Reads and writes the Supertonic 3 tts.json settings and reads voice-style JSON files.
 * Supertonic3Config::decode requires the "ae" and "ttl" objects and range-checks four integers,
 * and encode writes back only those four. A voice style file holds two components, each with data
 * nested three arrays deep, integer dims and a type string. load reads the file, decodes it,
 * requires each component's dims to equal a constant shape, flattens the data into float vectors
 * and names the style after the file stem. Read errors and decode errors are both reported as
 * voiceStyleLoadFailed with the path.
 */
#include "sonaveil/tts/supertonic/Supertonic3Config.hpp"

#include <system_error>

#include "files/RegularFile.hpp"
#include "foundation/JsonFields.hpp"

namespace sonaveil {
namespace {

using json::Json;

// Both bounds are inclusive: for sample_rate, 1 and 192000 pass while 0 and 192001 are reported
// through dataCorrupted.
std::int64_t readRangedInt(const Json& object, const std::string& key, std::int64_t lowest,
                           std::int64_t highest) {
    const std::int64_t value = json::readInt64(object, key);
    if (value < lowest || value > highest) {
        json::dataCorrupted(key, ("is outside " + std::to_string(lowest) + "..." +
                                  std::to_string(highest))
                                     .c_str());
    }
    return value;
}

const Json& requireObjectMember(const Json& object, const std::string& key) {
    const Json& member = json::require(object, key);
    json::requireObject(member, key);
    return member;
}

// Each nested level must be an array and each leaf a number. Ragged rows are accepted here, and
// the shape is checked by load.
Supertonic3VoiceStyleData::Component decodeComponent(const Json& object, const std::string& key) {
    const Json& component = requireObjectMember(object, key);
    Supertonic3VoiceStyleData::Component out;
    const Json& data = json::require(component, "data");
    if (!data.is_array()) json::typeMismatch("data", "an array of arrays of arrays of numbers");
    out.data.reserve(data.size());
    for (const Json& outer : data) {
        if (!outer.is_array()) json::typeMismatch("data", "an array of arrays of arrays of numbers");
        auto& rows = out.data.emplace_back();
        rows.reserve(outer.size());
        for (const Json& middle : outer) {
            if (!middle.is_array())
                json::typeMismatch("data", "an array of arrays of arrays of numbers");
            auto& values = rows.emplace_back();
            values.reserve(middle.size());
            for (const Json& value : middle) values.push_back(json::floatValue(value, "data"));
        }
    }
    const Json& dims = json::require(component, "dims");
    if (!dims.is_array()) json::typeMismatch("dims", "an array of integers");
    for (const Json& d : dims) {
        // Non-integers are rejected, as are unsigned values above INT64_MAX, which would otherwise
        // wrap when read as int64.
        if (!d.is_number_integer() ||
            (d.is_number_unsigned() && d.get<std::uint64_t>() > INT64_MAX)) {
            json::typeMismatch("dims", "an array of integers");
        }
        out.dims.push_back(d.get<std::int64_t>());
    }
    out.type = json::readString(component, "type");
    return out;
}

}  // namespace

Supertonic3Config Supertonic3Config::decode(std::string_view text) {
    const Json root = json::parse(text);
    json::requireObject(root, "tts.json");
    const Json& ae = requireObjectMember(root, "ae");
    const Json& ttl = requireObjectMember(root, "ttl");
    Supertonic3Config config;
    config.ae.sampleRate = readRangedInt(ae, "sample_rate", 1, 192000);
    config.ae.baseChunkSize = readRangedInt(ae, "base_chunk_size", 1, 65536);
    config.ttl.chunkCompressFactor = readRangedInt(ttl, "chunk_compress_factor", 1, 64);
    config.ttl.latentDim = readRangedInt(ttl, "latent_dim", 1, 4096);
    return config;
}

// Only the four decoded fields are written, so extra keys in the source file do not round-trip.
std::string Supertonic3Config::encode() const {
    Json root = Json::object();
    root["ae"] = {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}};
    root["ttl"] = {{"chunk_compress_factor", ttl.chunkCompressFactor},
                   {"latent_dim", ttl.latentDim}};
    return json::dump(root);
}

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(std::string_view text) {
    const Json root = json::parse(text);
    json::requireObject(root, "voice style");
    Supertonic3VoiceStyleData out;
    out.styleTtl = decodeComponent(root, "style_ttl");
    out.styleDp = decodeComponent(root, "style_dp");
    return out;
}

std::vector<float> Supertonic3VoiceStyle::flatten(
    const std::vector<std::vector<std::vector<float>>>& data,
    const std::vector<std::int64_t>& dims) {
    std::int64_t product = 1;
    for (const std::int64_t d : dims) {
        // On overflow the product becomes 0 and stays 0 for the remaining dims, which disables the
        // reservation below. Example: dims {1, 50, 256} give 12800.
        if (__builtin_mul_overflow(product, d, &product)) product = 0;
    }
    std::vector<float> out;
    // The shape is only a hint here: the tensor builder checks the count against it.
    if (product > 0 && product <= (std::int64_t{1} << 26)) out.reserve(static_cast<std::size_t>(product));
    // Values are appended in row-major order: outer index, then middle index, then leaf.
    for (const auto& outer : data) {
        for (const auto& middle : outer) out.insert(out.end(), middle.begin(), middle.end());
    }
    return out;
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& url) {
    std::string bytes;
    // Read failures are rewrapped with the path; decode failures below get a "decode: " prefix.
    try {
        platform::files::RegularFile file(url);
        bytes = file.readAll();
    } catch (const std::exception& e) {
        throw Supertonic3Error::voiceStyleLoadFailed(url.string(), e.what());
    }
    Supertonic3VoiceStyleData data;
    try {
        data = Supertonic3VoiceStyleData::decode(bytes);
    } catch (const std::exception& e) {
        throw Supertonic3Error::voiceStyleLoadFailed(url.string(),
                                                     std::string("decode: ") + e.what());
    }
    using namespace Supertonic3Constants;
    const std::vector<std::int64_t> ttlShape = {1, styleTtlLength, styleTtlChannels};
    const std::vector<std::int64_t> dpShape = {1, styleDpLength, styleDpChannels};
    // The whole dims vector must match exactly, leading 1 included, before any flattening happens.
    if (data.styleTtl.dims != ttlShape) {
        throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlShape, data.styleTtl.dims);
    }
    if (data.styleDp.dims != dpShape) {
        throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpShape, data.styleDp.dims);
    }
    Supertonic3VoiceStyle style;
    style.ttlValues = flatten(data.styleTtl.data, data.styleTtl.dims);
    style.dpValues = flatten(data.styleDp.data, data.styleDp.dims);
    style.ttlDims = data.styleTtl.dims;
    style.dpDims = data.styleDp.dims;
    // The style name is the file name without its extension; for example, "voice.json" gives
    // "voice".
    style.name = url.stem().string();
    return style;
}

}  // namespace sonaveil
