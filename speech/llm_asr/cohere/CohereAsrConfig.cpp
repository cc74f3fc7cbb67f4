/*
 * Maps each supported language to its code, English name and prompt token id through one fixed
 * table, and builds the decoder's prompt from the special tokens and that id. Lookups by language
 * index the table directly; lookup by code scans it.
 */
#include "sonaveil/llm_asr/cohere/CohereAsrConfig.hpp"

namespace sonaveil::CohereAsrConfig {
namespace {

struct LanguageEntry {
    Language language;
    std::string_view code;
    std::string_view name;
    int token;
};

constexpr std::array<LanguageEntry, 14> kLanguages = {{
    {Language::english, "en", "English", 62},
    {Language::french, "fr", "French", 69},
    {Language::german, "de", "German", 76},
    {Language::spanish, "es", "Spanish", 169},
    {Language::italian, "it", "Italian", 97},
    {Language::portuguese, "pt", "Portuguese", 149},
    {Language::dutch, "nl", "Dutch", 60},
    {Language::polish, "pl", "Polish", 148},
    {Language::greek, "el", "Greek", 77},
    {Language::arabic, "ar", "Arabic", 28},
    {Language::japanese, "ja", "Japanese", 98},
    {Language::chinese, "zh", "Chinese", 50},
    {Language::vietnamese, "vi", "Vietnamese", 194},
    {Language::korean, "ko", "Korean", 110},
}};

// Indexes by the enumerator's value, so the enum's order must match the table's rows; allCases
// also takes its order from the table.
const LanguageEntry& entry(Language language) noexcept {
    return kLanguages[static_cast<std::size_t>(language)];
}

}  // namespace

const std::array<Language, 14>& allCases() {
    static const std::array<Language, 14> cases = [] {
        std::array<Language, 14> all{};
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = kLanguages[i].language;
        return all;
    }();
    return cases;
}

std::string_view toRawValue(Language language) noexcept { return entry(language).code; }

// Exact, case-sensitive match on the code; any unknown code gives nullopt.
std::optional<Language> fromRawValue(std::string_view rawValue) noexcept {
    for (const auto& e : kLanguages) {
        if (e.code == rawValue) return e.language;
    }
    return std::nullopt;
}

std::string_view englishName(Language language) noexcept { return entry(language).name; }

int tokenId(Language language) noexcept { return entry(language).token; }

std::vector<int> promptSequence(Language language) {
    using namespace SpecialTokens;
    const int l = tokenId(language);
    // The language id appears twice. The ten ids must match kPromptLength in the decoder, which
    // feeds them one per position before generating.
    return {wordBoundary, startOfContext, startToken,  emoUndefined, l, l,
            pnc,          noitn,          notimestamp, nodiarize};
}

}  // namespace sonaveil::CohereAsrConfig
