/*
 * Turns text into StyleTTS2 symbol ids in two stages. phonemize trims the text and splits it into
 * word tokens and single-character tokens. Each word is resolved through the exact-spelling
 * lexicon, then through normalized-key lookups, then through the G2P callback, and single-letter
 * diphthong codes are expanded before the pieces are joined with spaces. tokenize hands that
 * string to StyleTTS2TextCleaner::encode, which maps each grapheme cluster to its position in a
 * lazily built symbol table. Clusters that are not in the table are dropped.
 */
#include "sonaveil/tts/styletts2/StyleTTS2Phonemizer.hpp"

#include <algorithm>

#include "foundation/UnicodeText.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/tts/frontend/G2PModel.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Constants.hpp"

namespace sonaveil {

// The apostrophe with U+0329 below is one character, so one symbol.
const std::string_view StyleTTS2TextCleaner::ipaLetters =
    "\u0251\u0250\u0252\u00E6\u0253\u0299\u03B2\u0254\u0255\u00E7"
    "\u0257\u0256\u00F0\u02A4\u0259\u0258\u025A\u025B\u025C\u025D"
    "\u025E\u025F\u0284\u0261\u0260\u0262\u029B\u0266\u0267\u0127"
    "\u0265\u029C\u0268\u026A\u029D\u026D\u026C\u026B\u026E\u029F"
    "\u0271\u026F\u0270\u014B\u0273\u0272\u0274\u00F8\u0275\u0278"
    "\u03B8\u0153\u0276\u0298\u0279\u027A\u027E\u027B\u0280\u0281"
    "\u027D\u0282\u0283\u0288\u02A7\u0289\u028A\u028B\u2C71\u028C"
    "\u0263\u0264\u028D\u03C7\u028E\u028F\u0291\u0290\u0292\u0294"
    "\u02A1\u0295\u02A2\u01C0\u01C1\u01C2\u01C3\u02C8\u02CC\u02D0"
    "\u02D1\u02BC\u02B4\u02B0\u02B1\u02B2\u02B7\u02E0\u02E4\u02DE"
    "\u2193\u2191\u2192\u2197\u2198'\u0329'\u1D7B";

// Table order fixes the ids: index 0 is the pad symbol, then come the grapheme clusters of
// punctuation, letters and ipaLetters in that order. The function-local static is built once, on
// the first call.
const std::vector<std::string>& StyleTTS2TextCleaner::symbols() {
    static const std::vector<std::string> table = [] {
        std::vector<std::string> out{std::string(pad)};
        for (const std::string_view part : {punctuation, letters, ipaLetters}) {
            // Splitting into grapheme clusters, not bytes, gives one table entry per visible
            // symbol, so multi-byte IPA letters get a single id.
            for (std::string& c : StringUtils::graphemeClusters(part)) out.push_back(std::move(c));
        }
        return out;
    }();
    return table;
}

const std::unordered_map<std::string, std::int32_t>& StyleTTS2TextCleaner::symbolToIndex() {
    static const std::unordered_map<std::string, std::int32_t> table = [] {
        std::unordered_map<std::string, std::int32_t> out;
        const auto& list = symbols();
        // If a cluster occurs in more than one part, the assignment overwrites it, so the later
        // (higher) index wins.
        for (std::size_t i = 0; i < list.size(); ++i) out[list[i]] = static_cast<std::int32_t>(i);
        return out;
    }();
    return table;
}

std::vector<std::int32_t> StyleTTS2TextCleaner::encode(std::string_view text, bool prependPad) {
    const auto characters = StringUtils::graphemeClusters(text);
    std::vector<std::int32_t> ids;
    ids.reserve(characters.size() + 1);
    // Id 0 is the pad entry placed first by symbols().
    if (prependPad) ids.push_back(0);
    const auto& table = symbolToIndex();
    for (const std::string& c : characters) {
        const auto found = table.find(c);
        // Clusters absent from the table are skipped silently, so the result can be shorter than
        // the cluster count plus pad.
        if (found != table.end()) ids.push_back(found->second);
    }
    return ids;
}

namespace {

// Classification uses only the first scalar of a cluster, so a letter carrying combining marks
// still counts as a letter.
char32_t firstScalar(const std::string& character) {
    const auto scalars = unicode::scalars(character);
    return scalars.empty() ? U'\0' : scalars.front();
}

// True when every cluster of the token is one of the cleaner's punctuation clusters; phonemize
// never passes an empty token here.
bool isPassThrough(const std::string& token) {
    const auto characters = StringUtils::graphemeClusters(token);
    const auto& punctuation = StringUtils::graphemeClusters(StyleTTS2TextCleaner::punctuation);
    return std::all_of(characters.begin(), characters.end(), [&](const std::string& c) {
        return std::find(punctuation.begin(), punctuation.end(), c) != punctuation.end();
    });
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

StyleTTS2Phonemizer::StyleTTS2Phonemizer(Lexicon wordToPhonemes,
                                         Lexicon caseSensitiveWordToPhonemes, WordPhonemizer g2p)
    : wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      g2p_(g2p ? std::move(g2p) : WordPhonemizer([](std::string_view word) {
          return G2PModel::shared().phonemize(word);
      })) {}

// Words are runs of letters, numbers, apostrophes and hyphens. Whitespace ends a word, and any
// other cluster ends it and becomes its own token. Example: "Hi, there!" gives "Hi", ",", "there",
// "!".
std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    const auto flush = [&] {
        if (!current.empty()) tokens.push_back(std::move(current));
        current.clear();
    };
    for (const std::string& c : StringUtils::graphemeClusters(text)) {
        const char32_t first = firstScalar(c);
        if (unicode::isWhiteSpace(first)) {
            flush();
        } else if (unicode::isLetter(first) || unicode::isNumber(first) || first == U'\'' ||
                   first == U'-') {
            current += c;
        } else {
            flush();
            tokens.push_back(c);
        }
    }
    flush();
    return tokens;
}

// Lowercases the word and keeps only letters, marks, decimal digits and apostrophes. For example,
// "Don't-Stop" becomes "don'tstop" because the hyphen is dropped, and a token of only hyphens
// yields an empty key.
std::string StyleTTS2Phonemizer::normalizedKey(std::string_view word) {
    std::string key;
    for (const char32_t c : unicode::scalars(unicode::lowercased(word))) {
        if (unicode::isLetterOrMark(c) || unicode::isDecimalDigit(c) || c == U'\'') {
            unicode::appendUtf8(key, c);
        }
    }
    return key;
}

std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lexiconPhonemes(
    const std::string& word) const {
    // The exact spelling is tried first; the lookup is skipped when the map is empty.
    if (!caseSensitiveWordToPhonemes_.empty()) {
        if (const auto hit = caseSensitiveWordToPhonemes_.find(word);
            hit != caseSensitiveWordToPhonemes_.end()) {
            return hit->second;
        }
    }
    const std::string key = normalizedKey(word);
    // An empty key means nothing matchable remains, so the caller falls through to G2P.
    if (key.empty()) return std::nullopt;
    if (const auto hit = caseSensitiveWordToPhonemes_.find(key);
        hit != caseSensitiveWordToPhonemes_.end()) {
        return hit->second;
    }
    // The general lexicon is consulted only by the normalized key, never by the raw spelling.
    if (const auto hit = wordToPhonemes_.find(key); hit != wordToPhonemes_.end()) return hit->second;
    return std::nullopt;
}

// The uppercase single-letter codes A, O, I, Y and W each become two IPA symbols, and every other
// cluster is copied unchanged. Example: "hWs" becomes h, a, U+028A, s.
std::string StyleTTS2Phonemizer::expandDiphthongs(std::string_view phonemes) {
    std::string out;
    for (const std::string& c : StringUtils::graphemeClusters(phonemes)) {
        if (c == "A") {
            out += "e\u026A";
        } else if (c == "O") {
            out += "o\u028A";
        } else if (c == "I") {
            out += "a\u026A";
        } else if (c == "Y") {
            out += "\u0254\u026A";
        } else if (c == "W") {
            out += "a\u028A";
        } else {
            out += c;
        }
    }
    return out;
}

// Each token goes through the first source that answers, in this order: punctuation pass-through,
// lexicon, then G2P. The call throws only when no token was resolved by any of them.
std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
    const std::string trimmed = unicode::trimmedWhitespace(text);
    // Empty or whitespace-only input returns an empty string rather than throwing, so tokenize
    // then yields just the pad id.
    if (trimmed.empty()) return "";
    const std::vector<std::string> tokens = splitWords(trimmed);
    std::vector<std::string> output;
    int lexiconHits = 0;
    int g2pHits = 0;
    bool resolved = false;
    for (const std::string& token : tokens) {
        if (token.empty()) continue;
        // Punctuation counts as resolved, so input made only of punctuation does not throw.
        if (isPassThrough(token)) {
            output.push_back(token);
            resolved = true;
            continue;
        }
        // An empty lexicon entry is treated as a miss and falls through to G2P.
        if (const auto hit = lexiconPhonemes(token); hit && !hit->empty()) {
            output.push_back(expandDiphthongs(joined(*hit, "")));
            ++lexiconHits;
            resolved = true;
            continue;
        }
        // A G2P result of nullopt, an empty result or an exception keeps the raw token in the
        // output without marking it resolved. Its clusters later survive encoding only where they
        // appear in the symbol table.
        try {
            const auto phonemes = g2p_(token);
            if (phonemes && !phonemes->empty()) {
                output.push_back(expandDiphthongs(joined(*phonemes, "")));
                ++g2pHits;
                resolved = true;
            } else {
                logger_.notice("G2P returned nil for '" + token + "'; passing graphemes");
                output.push_back(token);
            }
        } catch (const std::exception& e) {
            logger_.warning("G2P failed for '" + token + "': " + e.what() + "; passing graphemes");
            output.push_back(token);
        }
    }
    // The summary is logged only when the general lexicon is non-empty.
    if (!wordToPhonemes_.empty()) {
        logger_.debug("Phonemized " + std::to_string(tokens.size()) + " tokens \u2014 lexicon hits: " +
                      std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pHits));
    }
    // Every token, punctuation included, is separated by one space. For example, "Hi, there"
    // becomes the phonemes for Hi, then " , ", then the phonemes for there.
    if (resolved) return joined(output, " ");
    // The error quotes at most the first 40 grapheme clusters of the untrimmed input.
    const auto characters = StringUtils::graphemeClusters(text);
    std::string head;
    for (std::size_t i = 0; i < std::min<std::size_t>(40, characters.size()); ++i) head += characters[i];
    throw StyleTTS2Error::phonemizationFailed(
        "no words resolved by lexicon or G2P (input='" + head + "')");
}

std::vector<std::int32_t> StyleTTS2Phonemizer::tokenize(std::string_view text) const {
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace sonaveil
