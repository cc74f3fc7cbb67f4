/*
 * Reads and writes the JSON custom-vocabulary configuration. decode parses the text, requires a
 * root object with a terms array, and builds each term and the optional thresholds through checked
 * helpers that throw DecodingError naming the offending key. A key that is missing or null counts
 * as absent throughout. encode writes the same shape back, always emitting terms and emitting each
 * optional value only when it is set.
 */
#include "sonaveil/vocabulary/CustomVocabularyConfig.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "json/JsonReader.hpp"
#include "sonaveil/foundation/DecodingError.hpp"

namespace sonaveil {
namespace {

using nlohmann::json;

[[noreturn]] void typeMismatch(const std::string& key, const char* expected) {
    throw DecodingError("Expected to decode " + std::string(expected) + " for key '" + key +
                        "' but found another value");
}

// A key that is present and not null.
const json* present(const json& object, const std::string& key) {
    const auto it = object.find(key);
    // "weight": null therefore decodes to nullopt, and "terms": null is reported as a missing
    // value.
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

float floatValue(const json& value, const std::string& key) {
    if (!value.is_number()) typeMismatch(key, "Float");
    const double number = value.get<double>();
    // Only magnitudes above the largest finite float are rejected, e.g. 1e39; smaller values are
    // narrowed by the cast and may lose precision or round to zero.
    if (std::abs(number) > std::numeric_limits<float>::max())
        throw DecodingError("Parsed JSON number <" + value.dump() +
                            "> does not fit in Float (key '" + key + "')");
    return static_cast<float>(number);
}

int intValue(const json& value, const std::string& key) {
    // Numbers written with a fraction or an exponent, such as 3.0, are not integers here and fail.
    if (!value.is_number_integer()) typeMismatch(key, "Int");
    // Unsigned storage is checked separately so that values like 3000000000 are rejected before
    // narrowing.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
            typeMismatch(key, "Int");
        return static_cast<int>(value.get<std::uint64_t>());
    }
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        typeMismatch(key, "Int");
    return static_cast<int>(v);
}

std::optional<float> optionalFloat(const json& object, const std::string& key) {
    const json* value = present(object, key);
    if (!value) return std::nullopt;
    return floatValue(*value, key);
}

std::optional<std::vector<int>> optionalInts(const json& object, const std::string& key) {
    const json* value = present(object, key);
    if (!value) return std::nullopt;
    if (!value->is_array()) typeMismatch(key, "Array<Int>");
    std::vector<int> ids;
    // An empty array gives an empty vector, which stays distinct from an absent key.
    ids.reserve(value->size());
    for (const json& element : *value) ids.push_back(intValue(element, key));
    return ids;
}

CustomVocabularyTerm decodeTerm(const json& object) {
    // A non-object element of terms is reported under the key 'terms'.
    if (!object.is_object()) typeMismatch("terms", "a term object");
    const json* text = present(object, "text");
    if (!text) throw DecodingError("No value associated with key 'text'");
    if (!text->is_string()) typeMismatch("text", "String");
    std::optional<std::vector<std::string>> aliases;
    if (const json* list = present(object, "aliases")) {
        if (!list->is_array()) typeMismatch("aliases", "Array<String>");
        // A present alias array, even an empty one, yields an engaged optional; a single
        // non-string alias fails the whole decode.
        aliases.emplace();
        for (const json& alias : *list) {
            if (!alias.is_string()) typeMismatch("aliases", "String");
            aliases->push_back(alias.get<std::string>());
        }
    }
    return CustomVocabularyTerm(text->get<std::string>(), optionalFloat(object, "weight"),
                                std::move(aliases), optionalInts(object, "tokenIds"),
                                optionalInts(object, "ctcTokenIds"));
}

}  // namespace

CustomVocabularyConfig CustomVocabularyConfig::decode(std::string_view text) {
    const json root = platform::json::parse(text);  // a later duplicate key wins
    if (!root.is_object()) typeMismatch("(root)", "a dictionary");
    CustomVocabularyConfig config;
    const json* terms = present(root, "terms");
    if (!terms) throw DecodingError("No value associated with key 'terms'");
    if (!terms->is_array()) typeMismatch("terms", "Array");
    // Terms keep their file order, and one malformed term aborts the whole decode.
    for (const json& term : *terms) config.terms.push_back(decodeTerm(term));
    config.alpha = optionalFloat(root, "alpha");
    config.minCtcScore = optionalFloat(root, "minCtcScore");
    config.minSimilarity = optionalFloat(root, "minSimilarity");
    config.minCombinedConfidence = optionalFloat(root, "minCombinedConfidence");
    // minTermLength goes through intValue, so fractional values or values outside the int range
    // throw.
    if (const json* length = present(root, "minTermLength"))
        config.minTermLength = intValue(*length, "minTermLength");
    return config;
}

std::string CustomVocabularyConfig::encode() const {
    json root = json::object();
    if (alpha) root["alpha"] = *alpha;
    json list = json::array();
    for (const CustomVocabularyTerm& term : terms) {
        // nlohmann::json objects keep their keys sorted, so the emitted key order does not follow
        // the order of these assignments.
        json object = {{"text", term.text()}};
        if (term.weight()) object["weight"] = *term.weight();
        if (term.aliases()) object["aliases"] = *term.aliases();
        if (term.tokenIds()) object["tokenIds"] = *term.tokenIds();
        if (term.ctcTokenIds()) object["ctcTokenIds"] = *term.ctcTokenIds();
        list.push_back(std::move(object));
    }
    root["terms"] = std::move(list);
    if (minCtcScore) root["minCtcScore"] = *minCtcScore;
    if (minSimilarity) root["minSimilarity"] = *minSimilarity;
    if (minCombinedConfidence) root["minCombinedConfidence"] = *minCombinedConfidence;
    if (minTermLength) root["minTermLength"] = *minTermLength;
    // dump() with no indent gives compact single-line JSON that decode can read back.
    return root.dump();
}

}  // namespace sonaveil
