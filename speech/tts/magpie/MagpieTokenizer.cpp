/*
 * Turns text into the fixed-length id sequence the Magpie model takes, using one of three methods
 * chosen by language. French and Hindi are encoded character by character. Mandarin uses greedy
 * phrase matching onto pinyin and tones. Every other language looks words up in a phoneme
 * dictionary and spells them out as a fallback. Each per-language tokenizer loads its JSON tables
 * from one directory: shape errors become DecodingError, and missing required files become
 * tokenizerDataMissing. MagpieTokenizer builds and caches each language's tokenizer on first use,
 * splits text around IPA overrides when the options allow, and tokenize then adds the end id and
 * pads to the model's maximum length with a mask.
 */
#include "sonaveil/tts/magpie/MagpieTokenizer.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "MagpieText.hpp"
#include "files/RegularFile.hpp"
#include "json/JsonReader.hpp"
#include "sonaveil/foundation/DecodingError.hpp"
#include "sonaveil/tts/magpie/MagpieChunker.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"
#include "sonaveil/tts/magpie/MagpieResourceDownloader.hpp"

namespace sonaveil {

namespace fs = std::filesystem;

namespace {

// Any filesystem error counts as absent, because the error_code overload reports it instead of
// throwing.
bool tokenizerFileExists(const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec);
}

// Only JSON parse errors are rewrapped here, tagged dataCorrupted with the file name; errors from
// reading the file pass through unchanged.
nlohmann::json readTokenizerJson(const fs::path& file) {
    const std::string text = platform::files::RegularFile(file).readAll();
    try {
        return platform::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw DecodingError("dataCorrupted: " + file.filename().string() + " is not JSON (" +
                            e.what() + ")");
    }
}

// Every shape failure in the tables throws here, tagged typeMismatch, so a caller never receives a
// partially filled map.
[[noreturn]] void wrongShape(const fs::path& file, const std::string& what) {
    throw DecodingError("typeMismatch: " + file.filename().string() + ": expected " + what);
}

// Reads an object whose values are string arrays, such as {"word": ["a", "b"]}; any non-array
// value or non-string item rejects the whole file rather than skipping that entry.
MagpieWordMap wordMapOf(const nlohmann::json& json, const fs::path& file) {
    if (!json.is_object()) wrongShape(file, "an object of string arrays");
    MagpieWordMap map;
    map.reserve(json.size());
    for (const auto& [key, value] : json.items()) {
        if (!value.is_array()) wrongShape(file, "an array of strings for \"" + key + "\"");
        std::vector<std::string> list;
        list.reserve(value.size());
        for (const auto& item : value) {
            if (!item.is_string()) wrongShape(file, "an array of strings for \"" + key + "\"");
            list.push_back(item.get<std::string>());
        }
        map.emplace(key, std::move(list));
    }
    return map;
}

// Same as wordMapOf, except that each value must be a single string, for one-to-one tables such as
// the tone and letter mappings.
std::unordered_map<std::string, std::string> stringMapOf(const nlohmann::json& json,
                                                         const fs::path& file) {
    if (!json.is_object()) wrongShape(file, "an object of strings");
    std::unordered_map<std::string, std::string> map;
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) wrongShape(file, "a string for \"" + key + "\"");
        map.emplace(key, value.get<std::string>());
    }
    return map;
}

// An optional table: empty when absent, unreadable or of another shape.
MagpieWordMap optionalWordMap(const fs::path& file) {
    if (!tokenizerFileExists(file)) return {};
    try {
        return wordMapOf(readTokenizerJson(file), file);
    } catch (const std::exception&) {
        return {};
    }
}

// A required file: tokenizerDataMissing(language, detail) when absent.
nlohmann::json requiredJson(const fs::path& file, const std::string& language,
                            const std::string& detail) {
    if (!tokenizerFileExists(file)) throw MagpieError::tokenizerDataMissing(language, detail);
    // A file that exists but is not valid JSON still throws from readTokenizerJson, unlike in
    // optionalWordMap.
    return readTokenizerJson(file);
}

// Used by every encodeIpaOverride: an override token the model cannot represent is an error,
// whereas plain text silently drops unknown characters.
[[noreturn]] void notInMap(const std::string& token, std::string_view language) {
    throw MagpieError::invalidConstants("IPA override token '" + token + "' is not in " +
                                        std::string(language) + " token2id map");
}

// Unknown tokens are dropped without error; this is how every text path skips characters and
// phonemes that have no id.
void appendIfKnown(const MagpieTokenMap& map, const std::string& token,
                   std::vector<std::int32_t>& ids) {
    if (const auto it = map.find(token); it != map.end()) ids.push_back(it->second);
}

}  // namespace

// The file stem, e.g. x_token2id for x_token2id.json, is passed as the language name of the
// missing-data error.
MagpieTokenMap loadToken2Id(const fs::path& file) {
    const std::string stem = file.stem().string();
    if (!tokenizerFileExists(file)) {
        throw MagpieError::tokenizerDataMissing(stem, file.filename().string());
    }
    const nlohmann::json json = readTokenizerJson(file);
    if (!json.is_object()) wrongShape(file, "an object of integer ids");
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    MagpieTokenMap map;
    map.reserve(json.size());
    for (const auto& [key, value] : json.items()) {
        if (!value.is_number_integer()) wrongShape(file, "an integer id for \"" + key + "\"");
        // Unsigned and signed JSON integers are range-checked separately: 2147483647 passes, while
        // 2147483648 or -2147483649 throws below, so the cast to int32 never truncates.
        const bool fits = value.is_number_unsigned()
                              ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                              : value.get<std::int64_t>() >= low && value.get<std::int64_t>() <= high;
        if (!fits) {
            throw DecodingError("dataCorrupted: " + file.filename().string() + ": the id of \"" +
                                key + "\" does not fit in 32 bits");
        }
        map.emplace(key, static_cast<std::int32_t>(value.get<std::int64_t>()));
    }
    return map;
}

// --- Characters ---

MagpieCharTokenizer::MagpieCharTokenizer(MagpieLanguage language, MagpieTokenMap token2id)
    : language_(language), token2id_(std::move(token2id)) {}

// Reads only tokenizerName(language) + "_token2id.json" from dir; character tokenization needs no
// other table.
MagpieCharTokenizer MagpieCharTokenizer::load(MagpieLanguage language, const fs::path& dir) {
    return MagpieCharTokenizer(
        language,
        loadToken2Id(dir / (MagpieTokenizerFiles::tokenizerName(language) + "_token2id.json")));
}

std::vector<std::int32_t> MagpieCharTokenizer::encode(std::string_view text) const {
    std::vector<std::int32_t> ids;
    // Plain ASCII text is split byte by byte and other text into grapheme clusters; a cluster
    // missing from the map, such as a letter with an unlisted accent, contributes nothing.
    for (const std::string& c : magpietext::characters(text)) appendIfKnown(token2id_, c, ids);
    return ids;
}

// Unlike encode, each token must already be a key of the map and is used whole, so a
// multi-character IPA token maps to one id; the first unknown token throws invalidConstants.
std::vector<std::int32_t> MagpieCharTokenizer::encodeIpaOverride(
    const std::vector<std::string>& tokens) const {
    std::vector<std::int32_t> ids;
    for (const std::string& token : tokens) {
        const auto it = token2id_.find(token);
        if (it == token2id_.end()) notInMap(token, toRawValue(language_));
        ids.push_back(it->second);
    }
    return ids;
}

// --- Phonemes ---

MagpiePhonemeTokenizer::MagpiePhonemeTokenizer(MagpieLanguage language, MagpieWordMap phonemeDict,
                                               std::unordered_set<std::string> heteronyms,
                                               MagpieTokenMap token2id)
    : language_(language),
      phonemeDict_(std::move(phonemeDict)),
      heteronyms_(std::move(heteronyms)),
      token2id_(std::move(token2id)) {}

MagpiePhonemeTokenizer MagpiePhonemeTokenizer::load(MagpieLanguage language, const fs::path& dir) {
    const std::string name = MagpieTokenizerFiles::tokenizerName(language);
    // token2id is loaded first, so a missing token map is reported before a missing dictionary.
    MagpieTokenMap token2id = loadToken2Id(dir / (name + "_token2id.json"));
    const std::string dictName = name + "_phoneme_dict";
    const fs::path dictFile = dir / (dictName + ".json");
    MagpieWordMap dict =
        wordMapOf(requiredJson(dictFile, dictName, dictName + ".json"), dictFile);
    std::unordered_set<std::string> heteronyms;
    // Only German reads a heteronym list; for other languages the set stays empty and every word
    // goes to the dictionary.
    if (language == MagpieLanguage::german) {
        const fs::path file = dir / (name + "_heteronyms.json");
        if (tokenizerFileExists(file)) {
            try {
                const nlohmann::json json = readTokenizerJson(file);
                if (json.is_array()) {
                    std::unordered_set<std::string> words;
                    bool strings = true;
                    for (const auto& item : json) {
                        if (!item.is_string()) {
                            strings = false;
                            break;
                        }
                        words.insert(item.get<std::string>());
                    }
                    // The set is replaced only if the file is an array of strings throughout; a
                    // single non-string entry, or a non-array, leaves the set empty.
                    if (strings) heteronyms = std::move(words);
                }
            } catch (const std::exception&) {
                // An optional list: without it nothing is spelled on purpose.
            }
        }
    }
    return MagpiePhonemeTokenizer(language, std::move(dict), std::move(heteronyms),
                                  std::move(token2id));
}

// Letters gather into words, and every other character becomes its own separator, with any
// whitespace character rewritten as one space. Runs are not collapsed, so "Hi,  yo" gives Hi, ",",
// " ", " ", yo. A cluster is judged by its first scalar, so a letter carrying combining marks
// stays in its word.
std::vector<MagpiePhonemeTokenizer::Piece> MagpiePhonemeTokenizer::splitPieces(
    std::string_view text) {
    std::vector<Piece> pieces;
    std::string word;
    for (const std::string& c : magpietext::characters(text)) {
        const char32_t first = magpietext::firstScalar(c);
        if (unicode::isLetter(first)) {
            word += c;
            continue;
        }
        if (!word.empty()) pieces.push_back({Piece::Kind::word, std::move(word)});
        word.clear();
        pieces.push_back({Piece::Kind::separator, unicode::isWhiteSpace(first) ? " " : c});
    }
    // Flushes a word that runs to the end of the text, which the loop emits only when it meets a
    // non-letter.
    if (!word.empty()) pieces.push_back({Piece::Kind::word, std::move(word)});
    return pieces;
}

void MagpiePhonemeTokenizer::spell(std::string_view word, std::vector<std::int32_t>& ids) const {
    for (const std::string& c : magpietext::characters(word)) appendIfKnown(token2id_, c, ids);
}

std::vector<std::int32_t> MagpiePhonemeTokenizer::encode(std::string_view text) const {
    // Only English and Spanish are uppercased before splitting, so for them the dictionary and
    // heteronym lookups see uppercase words.
    const bool upper = language_ == MagpieLanguage::english || language_ == MagpieLanguage::spanish;
    const std::string cased = upper ? unicode::uppercased(text) : std::string(text);
    std::vector<std::int32_t> ids;
    for (const Piece& piece : splitPieces(cased)) {
        if (piece.kind == Piece::Kind::separator) {
            // A separator's id is emitted only if the map has one; for example, a space with no id
            // leaves neighbouring words unseparated in the output.
            appendIfKnown(token2id_, piece.text, ids);
            continue;
        }
        // Heteronyms are checked before the dictionary, so they are spelled out even when the
        // dictionary lists them.
        if (heteronyms_.contains(piece.text)) {
            spell(piece.text, ids);
        } else if (const auto it = phonemeDict_.find(piece.text); it != phonemeDict_.end()) {
            for (const std::string& phoneme : it->second) appendIfKnown(token2id_, phoneme, ids);
        } else {
            // Words absent from the dictionary are spelled out as well.
            spell(piece.text, ids);
        }
    }
    return ids;
}

std::vector<std::int32_t> MagpiePhonemeTokenizer::encodeIpaOverride(
    const std::vector<std::string>& tokens) const {
    std::vector<std::int32_t> ids;
    // The span starts at a word boundary.
    appendIfKnown(token2id_, " ", ids);
    for (const std::string& token : tokens) {
        const auto it = token2id_.find(token);
        if (it == token2id_.end()) notInMap(token, toRawValue(language_));
        ids.push_back(it->second);
    }
    return ids;
}

// --- Mandarin ---

MagpieMandarinTokenizer::MagpieMandarinTokenizer(Tables tables) : t_(std::move(tables)) {
    // maxPhraseLength_ becomes the longest phrase key measured in characters, which bounds the
    // match window in encode; with no phrases it keeps its initial value.
    for (const auto& entry : t_.phraseDict) {
        maxPhraseLength_ = std::max<std::int64_t>(
            maxPhraseLength_, static_cast<std::int64_t>(magpietext::characterCount(entry.first)));
    }
}

MagpieMandarinTokenizer MagpieMandarinTokenizer::load(const fs::path& dir) {
    Tables t;
    // Both pypinyin tables are optional; when they are missing or malformed, encode falls through
    // to asciiLetterDict and raw characters.
    t.phraseDict = optionalWordMap(dir / "mandarin_pypinyin_phrase_dict.json");
    t.charDict = optionalWordMap(dir / "mandarin_pypinyin_char_dict.json");
    // Each required table throws tokenizerDataMissing with the language "mandarin" and the file
    // name when absent.
    const auto required = [&](const char* name) {
        return requiredJson(dir / name, "mandarin", name);
    };
    t.pinyinDict = wordMapOf(required("mandarin_phoneme_pinyin_dict.json"),
                             dir / "mandarin_phoneme_pinyin_dict.json");
    t.toneDict = stringMapOf(required("mandarin_phoneme_tone_dict.json"),
                             dir / "mandarin_phoneme_tone_dict.json");
    t.asciiLetterDict = stringMapOf(required("mandarin_phoneme_ascii_letter_dict.json"),
                                    dir / "mandarin_phoneme_ascii_letter_dict.json");
    t.token2id = loadToken2Id(dir / "mandarin_phoneme_token2id.json");
    return MagpieMandarinTokenizer(std::move(t));
}

void MagpieMandarinTokenizer::appendPinyin(const std::vector<std::string>& syllables,
                                           std::vector<std::int32_t>& ids) const {
    for (const std::string& s : syllables) {
        std::string base = s;
        std::optional<std::string> tone;
        // A final character whose first scalar is a number is split off as the tone: "zhong1"
        // gives base "zhong" and tone "1". A syllable without one keeps its whole text as the base
        // and emits no tone id.
        if (!s.empty()) {
            const std::vector<std::string> chars = magpietext::characters(s);
            const std::string& last = chars.back();
            if (unicode::isNumber(magpietext::firstScalar(last))) {
                tone = last;
                base = s.substr(0, s.size() - last.size());
            }
        }
        // The base expands to its phonemes through pinyinDict; a base that is not listed there is
        // tried as a token itself.
        if (const auto it = t_.pinyinDict.find(base); it != t_.pinyinDict.end()) {
            for (const std::string& p : it->second) appendIfKnown(t_.token2id, p, ids);
        } else {
            appendIfKnown(t_.token2id, base, ids);
        }
        // The tone is mapped to a tone token through toneDict and then to an id; a tone missing
        // from either table is skipped.
        if (tone) {
            if (const auto it = t_.toneDict.find(*tone); it != t_.toneDict.end()) {
                appendIfKnown(t_.token2id, it->second, ids);
            }
        }
    }
}

// Walks the characters left to right, taking at each position the longest phraseDict entry of at
// least two characters, and otherwise encoding one character. For example, with maxPhraseLength_ 4
// and three characters left, lengths 3 and 2 are tried before falling back.
std::vector<std::int32_t> MagpieMandarinTokenizer::encode(std::string_view text) const {
    const std::vector<std::string> chars = magpietext::characters(text);
    const auto count = static_cast<std::int64_t>(chars.size());
    std::vector<std::int32_t> ids;
    std::int64_t i = 0;
    while (i < count) {
        const std::int64_t longest = std::min(count - i, maxPhraseLength_);
        bool matched = false;
        // Single characters are never looked up here because charDict handles them below; an empty
        // phraseDict skips the search entirely.
        for (std::int64_t len = longest; len >= 2 && !t_.phraseDict.empty(); --len) {
            std::string phrase;
            for (std::int64_t k = i; k < i + len; ++k) phrase += chars[static_cast<std::size_t>(k)];
            if (const auto it = t_.phraseDict.find(phrase); it != t_.phraseDict.end()) {
                appendPinyin(it->second, ids);
                i += len;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        const std::string& c = chars[static_cast<std::size_t>(i)];
        ++i;
        // One character is tried in order against charDict, then asciiLetterDict (only if the
        // letter's token has an id), then as a token itself; if all of these fail, it is dropped.
        if (const auto it = t_.charDict.find(c); it != t_.charDict.end()) {
            appendPinyin(it->second, ids);
        } else if (const auto letter = t_.asciiLetterDict.find(c);
                   letter != t_.asciiLetterDict.end() && t_.token2id.contains(letter->second)) {
            ids.push_back(t_.token2id.at(letter->second));
        } else {
            appendIfKnown(t_.token2id, c, ids);
        }
    }
    return ids;
}

std::vector<std::int32_t> MagpieMandarinTokenizer::encodeIpaOverride(
    const std::vector<std::string>& tokens) const {
    std::vector<std::int32_t> ids;
    // Unlike the phoneme tokenizer, no leading space token is added; tokens are emitted exactly as
    // given.
    for (const std::string& token : tokens) {
        const auto it = t_.token2id.find(token);
        if (it == t_.token2id.end()) notInMap(token, "mandarin");
        ids.push_back(it->second);
    }
    return ids;
}

// --- The tokenizer of the engine ---

MagpieTokenizer::MagpieTokenizer(fs::path tokenizerDir, std::int32_t eosId)
    : tokenizerDir_(std::move(tokenizerDir)), eosId_(eosId) {}

// Caches one tokenizer per language. Two threads that miss the cache together may both build one;
// emplace keeps the first one inserted, so every caller receives the same instance. A build that
// throws caches nothing, so the next call retries.
std::shared_ptr<const MagpieLanguageTokenizer> MagpieTokenizer::tokenizer(MagpieLanguage language) {
    {
        std::lock_guard lock(mutex_);
        if (const auto it = cache_.find(language); it != cache_.end()) return it->second;
    }
    // Built outside the lock: reading the files may take a while.
    auto built = makeTokenizer(language);
    std::lock_guard lock(mutex_);
    return cache_.emplace(language, std::move(built)).first->second;
}

std::shared_ptr<const MagpieLanguageTokenizer> MagpieTokenizer::makeTokenizer(
    MagpieLanguage language) const {
    // French and Hindi use characters, Mandarin uses its own tables, and every other language uses
    // the phoneme dictionary.
    switch (language) {
        case MagpieLanguage::french:
        case MagpieLanguage::hindi:
            return std::make_shared<MagpieCharTokenizer>(
                MagpieCharTokenizer::load(language, tokenizerDir_));
        case MagpieLanguage::mandarin:
            return std::make_shared<MagpieMandarinTokenizer>(
                MagpieMandarinTokenizer::load(tokenizerDir_));
        default:
            return std::make_shared<MagpiePhonemeTokenizer>(
                MagpiePhonemeTokenizer::load(language, tokenizerDir_));
    }
}

MagpieTokenizedText MagpieTokenizer::encode(std::string_view text, MagpieLanguage language,
                                            const MagpieSynthesisOptions& options) {
    const auto tok = tokenizer(language);
    // Without overrides the whole text is one segment, and any override markup is encoded as
    // ordinary text.
    if (!options.allowIpaOverride) return tokenize(tok->encode(text));
    std::vector<std::int32_t> ids;
    // Segments are encoded in order and concatenated before tokenize, so the end id is added once
    // for the whole text.
    for (const MagpieIpaOverride::Segment& segment : MagpieIpaOverride::parse(text)) {
        const std::vector<std::int32_t> part = segment.kind == MagpieIpaOverride::Segment::Kind::text
                                                   ? tok->encode(segment.text)
                                                   : tok->encodeIpaOverride(segment.tokens);
        ids.insert(ids.end(), part.begin(), part.end());
    }
    return tokenize(ids);
}

MagpieTokenizedText MagpieTokenizer::tokenize(const std::vector<std::int32_t>& phonemeIds) const {
    constexpr auto limit = static_cast<std::size_t>(MagpieConstants::maxTextLength);
    // An input that already ends in eosId_ does not get a second one; empty input becomes just the
    // end id.
    const bool needsEos = phonemeIds.empty() || phonemeIds.back() != eosId_;
    const std::size_t n = phonemeIds.size() + (needsEos ? 1 : 0);
    // The length checked includes the end id; a length exactly equal to the limit is accepted.
    if (n > limit) {
        throw MagpieError::textTooLong(static_cast<std::int64_t>(n),
                                       static_cast<std::int64_t>(limit));
    }
    MagpieTokenizedText out;
    // For example, ids {5, 9} with eosId_ 2 give paddedIds {5, 9, 2, 0, ...}, mask {1, 1, 1, 0,
    // ...} and realLength 3; the rest up to maxTextLength stays zero.
    out.paddedIds.assign(limit, 0);
    out.mask.assign(limit, 0.0f);
    std::copy(phonemeIds.begin(), phonemeIds.end(), out.paddedIds.begin());
    if (needsEos) out.paddedIds[n - 1] = eosId_;
    std::fill(out.mask.begin(), out.mask.begin() + static_cast<std::ptrdiff_t>(n), 1.0f);
    out.realLength = static_cast<std::int64_t>(n);
    return out;
}

}  // namespace sonaveil
