/*
 * Holds the per-language facts in one table: enumerator, short code, English name and the
 * language's own prompt ids. Lookups by language index the table with the enumerator's value, so
 * the Language enumerators and the table rows must share one order. Lookups by text scan the table
 * from the top. languagePromptTokens wraps each language's ids between a fixed prefix and suffix,
 * and builds all the lists once on first use.
 */
#include "sonaveil/llm_asr/qwen3/Qwen3AsrConfig.hpp"

#include <map>
#include <string>

#include "foundation/UnicodeText.hpp"

namespace sonaveil::Qwen3AsrConfig {
namespace {

// One language's row; tokens holds one id or more.
struct Entry {
    Language language;
    std::string_view code;
    std::string_view name;
    std::vector<std::int32_t> tokens;
};

const std::array<Entry, 30>& table() {
    // Built on the first call and kept afterwards; the string views point at literals.
    static const std::array<Entry, 30> entries = {{
        {Language::chinese, "zh", "Chinese", {8449}},
        {Language::english, "en", "English", {6364}},
        {Language::cantonese, "yue", "Cantonese", {56782, 26730}},
        {Language::arabic, "ar", "Arabic", {17900}},
        {Language::german, "de", "German", {6581}},
        {Language::french, "fr", "French", {8620}},
        {Language::spanish, "es", "Spanish", {14610}},
        {Language::portuguese, "pt", "Portuguese", {42322}},
        {Language::indonesian, "id", "Indonesian", {66986}},
        {Language::italian, "it", "Italian", {15333}},
        {Language::korean, "ko", "Korean", {15791}},
        {Language::russian, "ru", "Russian", {10479}},
        {Language::thai, "th", "Thai", {40764}},
        {Language::vietnamese, "vi", "Vietnamese", {48416}},
        {Language::japanese, "ja", "Japanese", {11411}},
        {Language::turkish, "tr", "Turkish", {38703}},
        {Language::hindi, "hi", "Hindi", {43083}},
        {Language::malay, "ms", "Malay", {80985}},
        {Language::dutch, "nl", "Dutch", {19227}},
        {Language::swedish, "sv", "Swedish", {54259}},
        {Language::danish, "da", "Danish", {39093}},
        {Language::finnish, "fi", "Finnish", {56391}},
        {Language::polish, "pl", "Polish", {34827}},
        {Language::czech, "cs", "Czech", {51728}},
        {Language::filipino, "fil", "Filipino", {66847}},
        {Language::persian, "fa", "Persian", {59181}},
        {Language::greek, "el", "Greek", {18173}},
        {Language::hungarian, "hu", "Hungarian", {57751}},
        {Language::macedonian, "mk", "Macedonian", {17067, 103881}},
        {Language::romanian, "ro", "Romanian", {56949}},
    }};
    return entries;
}

const Entry& entry(Language language) noexcept {
    // Requires a value from 0 to 29 whose row is that language's own row.
    return table()[static_cast<std::size_t>(language)];
}

std::string lowered(std::string_view text) { return unicode::lowercased(text); }

}  // namespace

const std::array<Language, 30>& allCases() {
    // Copied from the table once, so allCases lists languages in table order.
    static const std::array<Language, 30> cases = [] {
        std::array<Language, 30> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = table()[i].language;
        return out;
    }();
    return cases;
}

std::string_view toRawValue(Language language) noexcept { return entry(language).code; }

// Exact, case-sensitive match on the code: "en" matches, "EN" does not.
std::optional<Language> fromRawValue(std::string_view rawValue) noexcept {
    for (const Entry& e : table()) {
        if (e.code == rawValue) return e.language;
    }
    return std::nullopt;
}

std::string_view englishName(Language language) noexcept { return entry(language).name; }

// Lowercases first, then tries codes and afterwards English names, so "EN", "en" and "English" all
// give English; other text yields no value.
std::optional<Language> languageFrom(std::string_view text) {
    const std::string wanted = lowered(text);
    if (const auto byCode = fromRawValue(wanted)) return byCode;
    for (const Entry& e : table()) {
        if (lowered(e.name) == wanted) return e.language;
    }
    return std::nullopt;
}

const std::vector<std::int32_t>& languagePromptTokens(Language language) {
    static const std::map<Language, std::vector<std::int32_t>> lists = [] {
        std::map<Language, std::vector<std::int32_t>> out;
        for (const Entry& e : table()) {
            // Every list starts with the same five ids, then the language's own, then the same
            // two. A one-id language gets 8 ids; Cantonese and Macedonian get 9.
            std::vector<std::int32_t> tokens = {3246, 56541, 279, 7461, 311};
            tokens.insert(tokens.end(), e.tokens.begin(), e.tokens.end());
            tokens.insert(tokens.end(), {1467, 13});
            out.emplace(e.language, std::move(tokens));
        }
        return out;
    }();
    // at() throws std::out_of_range for a value with no table row.
    return lists.at(language);
}

}  // namespace sonaveil::Qwen3AsrConfig
