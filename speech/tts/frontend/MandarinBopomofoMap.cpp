/*
 * Converts a pinyin base syllable plus tone into a bopomofo-style token string from fixed tables,
 * and exposes the set of characters such strings and the punctuation list may contain. encode
 * respells y/w syllables, takes the first matching initial, rewrites the final for apical vowels,
 * for j/q/x followed by u, and for contracted finals, then looks up the final and appends an erhua
 * mark and the tone digit. vocabularyCharacters builds its set once from the initial and final
 * tables, the digits 1 to 5 and the punctuation list.
 */
#include "sonaveil/tts/frontend/MandarinBopomofoMap.hpp"

#include <array>
#include <utility>

#include "tts/frontend/MandarinCharacters.hpp"

namespace sonaveil::MandarinBopomofoMap {
namespace {

using SpellingPair = std::pair<std::string_view, std::string_view>;

// Searched as prefixes in this order: the two-letter initials first.
constexpr std::array<SpellingPair, 21> kInitials{{
    {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"b", "ㄅ"}, {"p", "ㄆ"}, {"m", "ㄇ"}, {"f", "ㄈ"},
    {"d", "ㄉ"},  {"t", "ㄊ"},  {"n", "ㄋ"},  {"l", "ㄌ"}, {"g", "ㄍ"}, {"k", "ㄎ"}, {"h", "ㄏ"},
    {"j", "ㄐ"},  {"q", "ㄑ"},  {"x", "ㄒ"},  {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
}};

// Looked up by exact key, so only membership matters here, unlike the prefix order of kInitials.
constexpr std::array<SpellingPair, 38> kFinals{{
    {"a", "ㄚ"},   {"o", "ㄛ"},    {"e", "ㄜ"},   {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},
    {"ao", "ㄠ"},  {"ou", "ㄡ"},   {"an", "ㄢ"},  {"en", "ㄣ"},   {"ang", "ㄤ"},  {"eng", "ㄥ"},
    {"er", "ㄦ"},  {"i", "ㄧ"},    {"u", "ㄨ"},   {"v", "ㄩ"},    {"ii", "ㄭ"},   {"iii", "十"},
    {"ve", "月"},  {"ia", "压"},   {"ian", "言"}, {"iang", "阳"}, {"iao", "要"},  {"in", "阴"},
    {"ing", "应"}, {"iong", "用"}, {"iou", "又"}, {"ong", "中"},  {"ua", "穵"},   {"uai", "外"},
    {"uan", "万"}, {"uang", "王"}, {"uei", "为"}, {"uen", "文"},  {"ueng", "瓮"}, {"uo", "我"},
    {"van", "元"}, {"vn", "云"},
}};

// Whole y/w syllables and their initial-less final spelling; only an exact match of the full base
// is respelled, e.g. "yuan" becomes "van", while "yuanr" is left as it is.
constexpr std::array<SpellingPair, 23> kYWSpellings{{
    {"yi", "i"},    {"ya", "ia"},    {"ye", "ie"},     {"yao", "iao"},   {"you", "iou"},
    {"yan", "ian"}, {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"},  {"yong", "iong"},
    {"wu", "u"},    {"wa", "ua"},    {"wo", "uo"},     {"wai", "uai"},   {"wei", "uei"},
    {"wan", "uan"}, {"wen", "uen"},  {"wang", "uang"}, {"weng", "ueng"}, {"yu", "v"},
    {"yue", "ve"},  {"yuan", "van"}, {"yun", "vn"},
}};

// Linear scan returning a pointer into the static table, valid for the program's lifetime, or null
// when the key is absent.
template <std::size_t N>
const std::string_view* findSpelling(const std::array<SpellingPair, N>& table,
                                     std::string_view key) {
    for (const SpellingPair& pair : table) {
        if (pair.first == key) return &pair.second;
    }
    return nullptr;
}

}  // namespace

std::string normalizeYW(std::string_view base) {
    if (const std::string_view* respelled = findSpelling(kYWSpellings, base)) {
        return std::string(*respelled);
    }
    return std::string(base);
}

// Only the final "i" changes: after z, c or s it becomes "ii", after zh, ch, sh or r it becomes
// "iii". Example: "shi" has initial "sh" and final "i", giving "iii".
std::string applyApicalVowel(std::string_view initial, std::string_view final) {
    if (final != "i") return std::string(final);
    if (initial == "z" || initial == "c" || initial == "s") return "ii";
    if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") return "iii";
    return std::string(final);
}

// Example: base "xue", tone 2. normalizeYW leaves it, the initial is "x", the final "ue" starts
// with u so it becomes "ve", both are found, and the result is the initial's token, the "ve" token
// and the digit 2.
std::optional<std::string> encode(std::string_view base, int tone, bool erhua) {
    if (base.empty()) return std::nullopt;
    const std::string letters = normalizeYW(base);
    std::string_view initial;
    std::string_view initialLetter;
    // With no match the initial stays empty and the whole spelling is treated as the final, e.g.
    // "an".
    for (const SpellingPair& pair : kInitials) {
        if (letters.starts_with(pair.first)) {
            initial = pair.first;
            initialLetter = pair.second;
            break;
        }
    }
    std::string final = applyApicalVowel(initial, std::string_view(letters).substr(initial.size()));
    if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with('u')) {
        final[0] = 'v';
    }
    std::string out;
    // The contracted spellings ui, un and iu are expanded only after an initial; e.g. "gui" gets
    // the final "uei".
    if (!initial.empty()) {
        if (final == "ui")
            final = "uei";
        else if (final == "un")
            final = "uen";
        else if (final == "iu")
            final = "iou";
        out = initialLetter;
    }
    if (!final.empty()) {
        const std::string_view* token = findSpelling(kFinals, final);
        // A final missing from the table makes the whole syllable unencodable.
        if (token == nullptr) return std::nullopt;
        out += *token;
    }
    if (erhua) out += "ㄦ";
    // A tone outside 1 to 5 adds no digit, but the syllable is still encoded.
    if (tone >= 1 && tone <= 5) out.push_back(static_cast<char>('0' + tone));
    if (out.empty()) return std::nullopt;
    return out;
}

// Built once on first call; the space is included, so a space counts as punctuation.
const std::vector<std::string>& punctuation() {
    static const std::vector<std::string> marks{";", ":",  ",", ".", "!", "?", "/", "—",
                                                "…", "\"", "(", ")", "“", "”", " "};
    return marks;
}

// Composed first so a decomposed form of a mark still matches the list.
bool isPunctuation(std::string_view character) {
    const std::string key = mandarin::composed(character);
    for (const std::string& mark : punctuation()) {
        if (mark == key) return true;
    }
    return false;
}

const std::unordered_set<std::string>& vocabularyCharacters() {
    // The initialiser runs once; table tokens are split into characters, so a multi-character
    // token adds each of its characters.
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> all;
        const auto addCharacters = [&all](std::string_view text) {
            for (std::string& character : mandarin::characters(text))
                all.insert(std::move(character));
        };
        for (const SpellingPair& pair : kInitials) addCharacters(pair.second);
        for (const SpellingPair& pair : kFinals) addCharacters(pair.second);
        addCharacters("12345");
        for (const std::string& mark : punctuation()) all.insert(mark);
        return all;
    }();
    return set;
}

bool isVocabularyCharacter(std::string_view character) {
    // Composed before lookup, the same way isPunctuation compares.
    return vocabularyCharacters().contains(mandarin::composed(character));
}

}  // namespace sonaveil::MandarinBopomofoMap
