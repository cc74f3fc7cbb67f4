/*
 * Loads a byte-pair-encoding tokenizer from the tokenizer.json in a folder and encodes text into
 * ids. load checks the JSON shape and collects the vocabulary, merges and added tokens; the
 * constructor NFC-composes every key and ranks each merge by its position. encode lowercases and
 * NFKC-normalizes the text, turns spaces into a boundary marker, starts from grapheme clusters and
 * merges the lowest-ranked adjacent pair until no ranked pair remains, then maps each symbol to an
 * id with an unknown-token fallback.
 */
#include "sonaveil/vocabulary/BpeTokenizer.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/UnicodeText.hpp"
#include "json/JsonReader.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "vocabulary/FileText.hpp"

namespace sonaveil {
namespace {

namespace fs = std::filesystem;
using unicode::nfc;

// Stands for a space in vocabulary entries; it takes three UTF-8 bytes, the room encode reserves
// for a leading marker.
const std::string boundaryMarker = "\u2581";
const std::string unknownToken = "<unk>";

// The NUL separator keeps ("ab","c") and ("a","bc") apart, which plain concatenation would turn
// into one key.
std::string pairKey(std::string_view left, std::string_view right) {
    std::string key;
    key.reserve(left.size() + right.size() + 1);
    key.append(left);
    key.push_back('\0');
    key.append(right);
    return key;
}

// Keys equal after NFC collapse into one entry, and since unordered_map iteration order is
// unspecified, which id survives is not fixed.
std::unordered_map<std::string, int> composedKeys(std::unordered_map<std::string, int> map) {
    std::unordered_map<std::string, int> out;
    out.reserve(map.size());
    for (auto& [key, id] : map) out[nfc(key)] = id;
    return out;
}

// Accepts only JSON integers that fit in int; floats, strings and out-of-range numbers give
// nullopt.
std::optional<int> asInt(const nlohmann::json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(v);
    }
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(v);
}

}  // namespace

BpeTokenizer::Error::Error(Kind kind, const std::string& description, std::string detail)
    : std::runtime_error(description), kind_(kind), detail_(std::move(detail)) {}

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(fs::path file) {
    return Error(Kind::fileNotFound, "tokenizer.json not found at " + file.string(), file.string());
}

BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(std::string text) {
    return Error(Kind::invalidJSON, "Invalid JSON: " + text, text);
}

BpeTokenizer::Error BpeTokenizer::Error::missingField(std::string field) {
    return Error(Kind::missingField, "Missing required field: " + field, field);
}

BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(std::string type) {
    return Error(Kind::unsupportedTokenizerType,
                 "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.", type);
}

// A merge's rank is its index in merges_, and a lower rank merges first; try_emplace keeps the
// first rank of a repeated pair.
BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, int> vocab, std::vector<Merge> merges,
                           std::unordered_map<std::string, int> addedTokens)
    : vocab_(composedKeys(std::move(vocab))), addedTokens_(composedKeys(std::move(addedTokens))) {
    merges_.reserve(merges.size());
    for (auto& [left, right] : merges) {
        merges_.emplace_back(nfc(left), nfc(right));
        ranks_.try_emplace(pairKey(merges_.back().first, merges_.back().second),
                           merges_.size() - 1);
    }
}

std::shared_ptr<BpeTokenizer> BpeTokenizer::load(const fs::path& folder) {
    const fs::path file = folder / "tokenizer.json";
    std::error_code ec;
    // An error from the existence check is also reported as not found.
    if (!fs::exists(file, ec)) throw Error::fileNotFound(file);
    std::string text;
    try {
        text = vocabulary::readFileText(file);
    } catch (const std::system_error& e) {
        // A folder or special file where the file should be is no tokenizer file either.
        if (e.code() == platform::files::FileError::notRegularFile) throw Error::fileNotFound(file);
        throw;
    }
    const nlohmann::json root = platform::json::parse(text);

    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw Error::missingField("model");
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
    if (type->get<std::string>() != "BPE")
        throw Error::unsupportedTokenizerType(type->get<std::string>());

    const auto vocabJson = model->find("vocab");
    if (vocabJson == model->end() || !vocabJson->is_object())
        throw Error::missingField("model.vocab");
    std::unordered_map<std::string, int> vocab;
    // One id that is not an int fails the whole load as a missing model.vocab.
    for (const auto& [key, value] : vocabJson->items()) {
        const auto id = asInt(value);
        if (!id) throw Error::missingField("model.vocab");
        vocab[key] = *id;
    }

    const auto mergesJson = model->find("merges");
    if (mergesJson == model->end() || !mergesJson->is_array())
        throw Error::missingField("model.merges");
    std::vector<Merge> merges;
    for (const auto& entry : *mergesJson) {
        if (!entry.is_string()) throw Error::missingField("model.merges");
        // Split once at the first space after the leading spaces; the rest, spaces included,
        // is the right part.
        const std::string text = entry.get<std::string>();
        // Example: "  a b c" gives left "a" and right "b c"; "ab" and "ab " have no right part and
        // are skipped.
        const std::size_t begin = text.find_first_not_of(' ');
        if (begin == std::string::npos) continue;
        const std::size_t space = text.find(' ', begin);
        if (space == std::string::npos) continue;
        const std::size_t rightBegin = space + 1;
        if (rightBegin >= text.size()) continue;
        merges.emplace_back(text.substr(begin, space - begin), text.substr(rightBegin));
    }

    std::unordered_map<std::string, int> added;
    const auto addedJson = root.find("added_tokens");
    // Added tokens are read only when every entry is an object, otherwise the whole section is
    // ignored; entries without a string content or an int id are skipped, and a repeated content
    // keeps the later id.
    if (addedJson != root.end() && addedJson->is_array()) {
        const bool allObjects = std::all_of(addedJson->begin(), addedJson->end(),
                                            [](const nlohmann::json& e) { return e.is_object(); });
        if (allObjects) {
            for (const auto& entry : *addedJson) {
                const auto content = entry.find("content");
                const auto id = entry.find("id");
                if (content == entry.end() || !content->is_string() || id == entry.end()) continue;
                if (const auto value = asInt(*id)) added[content->get<std::string>()] = *value;
            }
        }
    }
    return std::make_shared<BpeTokenizer>(std::move(vocab), std::move(merges), std::move(added));
}

// Lookup order is added tokens, then vocab, then the unknown token in the same order, and 0 when
// none has it.
int BpeTokenizer::idOf(const std::string& symbol) const {
    if (auto it = addedTokens_.find(symbol); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(symbol); it != vocab_.end()) return it->second;
    if (auto it = addedTokens_.find(unknownToken); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(unknownToken); it != vocab_.end()) return it->second;
    return 0;
}

std::vector<int> BpeTokenizer::encode(std::string_view text, bool addLeadingBoundary) const {
    // NFKC output is composed, matching the NFC-composed keys; only ASCII space bytes become
    // markers, other whitespace stays as symbols.
    std::string prepared = unicode::nfkc(unicode::lowercased(text));
    std::string marked;
    marked.reserve(prepared.size() + 3);
    if (addLeadingBoundary) marked += boundaryMarker;
    for (char c : prepared) {
        if (c == ' ') {
            marked += boundaryMarker;
        } else {
            marked.push_back(c);
        }
    }
    // Initial symbols are grapheme clusters, so merges never split a cluster.
    std::vector<std::string> symbols = StringUtils::graphemeClusters(marked);

    // Each round finds the smallest-ranked adjacent pair and merges every non-overlapping
    // occurrence of it left to right, so [a,a,a] with merge (a,a) becomes [aa,a]; it stops when no
    // adjacent pair is ranked.
    while (symbols.size() >= 2) {
        std::size_t bestRank = std::numeric_limits<std::size_t>::max();
        std::size_t bestAt = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto it = ranks_.find(pairKey(symbols[i], symbols[i + 1]));
            if (it != ranks_.end() && it->second < bestRank) {
                bestRank = it->second;
                bestAt = i;
            }
        }
        if (bestRank == std::numeric_limits<std::size_t>::max()) break;
        // Copied because symbols are moved out of while next is built.
        const std::string left = symbols[bestAt];
        const std::string right = symbols[bestAt + 1];
        std::vector<std::string> next;
        next.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size();) {
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                next.push_back(left + right);
                i += 2;
            } else {
                next.push_back(std::move(symbols[i]));
                i += 1;
            }
        }
        symbols = std::move(next);
    }

    std::vector<int> ids;
    ids.reserve(symbols.size());
    for (const std::string& symbol : symbols) ids.push_back(idOf(symbol));
    return ids;
}

}  // namespace sonaveil
