/*
 * Loads a JSON object of string pieces as a vocabulary and turns lists of token ids back into
 * text. Parsing keeps every entry in vocab_. Keys that read as base-10 integers also go into an
 * id-to-piece table, which decoding uses. Decoding joins the pieces, turns the word-boundary
 * marker into spaces and trims ASCII spaces and tabs. trimHorizontalSpace trims a wider set of
 * Unicode spaces, and callers apply it on top.
 */
#include "sonaveil/streaming/Tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <climits>
#include <stdexcept>

#include "json/JsonReader.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "vocabulary/FileText.hpp"

namespace sonaveil {

namespace {

// Base-10 integer: optional sign, then digits only, no spaces, no overflow.
std::optional<int> parseId(const std::string& key) {
    // "-2147483648" reaches 2147483648, one above INT_MAX, which the loop allows, and negates to
    // INT_MIN. "2147483648" passes the loop but fails the range check below. "", "+", " 5" and
    // "5a" all give nullopt.
    std::size_t i = 0;
    bool negative = false;
    if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
    if (i == key.size()) return std::nullopt;
    long long value = 0;
    for (; i < key.size(); ++i) {
        const char c = key[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabURL) {
    parse(vocabulary::readFileText(vocabURL));
}

Tokenizer Tokenizer::fromJson(std::string_view json) {
    Tokenizer tokenizer;
    tokenizer.parse(json);
    return tokenizer;
}

// Either throws before changing the tokenizer or replaces both maps at once. Keys that are not
// integers stay only in vocab_. Several keys can parse to one id, such as "+5", "05" and "5". The
// table is filled in the map's key order, so the key that sorts last, here "5", wins.
void Tokenizer::parse(std::string_view json) {
    const auto root = platform::json::parse(json);
    if (!root.is_object()) {
        throw ASRError::processingFailed("Vocabulary is not an object of strings");
    }
    std::map<std::string, std::string> vocab;
    std::map<int, std::string> table;
    for (const auto& [key, value] : root.items()) {
        if (!value.is_string()) {
            throw ASRError::processingFailed("Vocabulary is not an object of strings");
        }
        vocab[key] = value.get<std::string>();
    }
    for (const auto& [key, piece] : vocab) {
        if (const auto id = parseId(key)) table[*id] = piece;
    }
    vocab_ = std::move(vocab);
    idToToken_ = std::move(table);
}

std::string Tokenizer::decode(const std::vector<int>& ids) const { return decode(ids, idToToken_); }

std::optional<std::string> Tokenizer::token(int id) const {
    const auto it = idToToken_.find(id);
    if (it == idToToken_.end()) return std::nullopt;
    return it->second;
}

// Ids missing from the table are skipped silently, so an empty or all-unknown list gives an empty
// string.
std::string Tokenizer::decode(const std::vector<int>& ids,
                              const std::map<int, std::string>& table) {
    std::string joined;
    for (const int id : ids) {
        const auto it = table.find(id);
        if (it != table.end()) joined += it->second;
    }
    static const std::string marker = "\xE2\x96\x81";  // U+2581
    std::string text;
    text.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        if (joined.compare(i, marker.size(), marker) == 0) {
            text += ' ';
            i += marker.size();
        } else {
            text += joined[i++];
        }
    }
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string Tokenizer::trimHorizontalSpace(std::string text) {
    // UTF-8 forms of U+0020, U+0009, U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000.
    static const std::vector<std::string> spaces = [] {
        std::vector<std::string> s = {
            " ", "\t", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
        for (char c = '\x80'; c != '\x8B'; ++c) s.push_back(std::string("\xE2\x80") + c);
        return s;
    }();
    // Returns the byte length of the space sequence at that position, or 0, which ends the leading
    // loop.
    auto startsWithSpace = [&](std::size_t at) -> std::size_t {
        for (const std::string& s : spaces) {
            if (text.compare(at, s.size(), s) == 0) return s.size();
        }
        return 0;
    };
    std::size_t begin = 0;
    while (const std::size_t n = startsWithSpace(begin)) begin += n;
    std::size_t end = text.size();
    // The trailing loop restarts the list after each removal and never cuts below begin, so a
    // string of only spaces comes out empty.
    for (bool trimmed = true; trimmed && end > begin;) {
        trimmed = false;
        for (const std::string& s : spaces) {
            if (end - begin >= s.size() && text.compare(end - s.size(), s.size(), s) == 0) {
                end -= s.size();
                trimmed = true;
                break;
            }
        }
    }
    return text.substr(begin, end - begin);
}

}  // namespace sonaveil
