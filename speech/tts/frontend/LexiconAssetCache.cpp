/*
 * Loads a JSON lexicon cache from a folder into two word-to-symbol-list maps, one under "lower"
 * and one under "caseSensitive", keeping only symbols in a caller-given allowed set. decode parses
 * and type-checks the JSON, filteredLexicon prunes each word's symbols, and load installs both
 * maps under the mutex and sets the loaded flag. lexicons and isLoaded read the same state under
 * that mutex. A failed read or decode clears both maps and the flag before throwing a TTSError.
 */
#include "sonaveil/tts/frontend/LexiconAssetCache.hpp"

#include "files/RegularFile.hpp"
#include "foundation/JsonFields.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/frontend/TTSError.hpp"

namespace sonaveil {
namespace {

constexpr const char* kLexiconFile = "us_lexicon_cache.json";

const AppLogger& lexiconLogger() {
    static const AppLogger logger("LexiconAssetCache");
    return logger;
}

// Requires object[key] to be a JSON object whose every value is an array of strings; any other
// shape reports a type mismatch named "key.word", so the error points at the offending entry.
LexiconAssetCache::Lexicon decodeLexicon(const json::Json& object, const std::string& key) {
    const json::Json& value = json::require(object, key);
    json::requireObject(value, key);
    LexiconAssetCache::Lexicon out;
    out.reserve(value.size());
    for (const auto& [word, symbols] : value.items()) {
        if (!symbols.is_array()) json::typeMismatch(key + "." + word, "an array of strings");
        std::vector<std::string> list;
        list.reserve(symbols.size());
        for (const json::Json& symbol : symbols) {
            if (!symbol.is_string()) json::typeMismatch(key + "." + word, "an array of strings");
            list.push_back(symbol.get<std::string>());
        }
        out.emplace(word, std::move(list));
    }
    return out;
}

// Takes the lexicon by value so callers can move it in, then removes from each word's list every
// symbol not in allowed, keeping the rest in order. Words whose lists end up empty stay in the
// map. Example: {"cat": ["k","x","t"]} with allowed {"k","t"} becomes {"cat": ["k","t"]}.
LexiconAssetCache::Lexicon filteredLexicon(LexiconAssetCache::Lexicon lexicon,
                                           const std::unordered_set<std::string>& allowed) {
    for (auto& [word, symbols] : lexicon) {
        std::erase_if(symbols, [&](const std::string& s) { return !allowed.contains(s); });
    }
    return lexicon;
}

}  // namespace

// The root must be an object holding both keys; the pair's first member is the "lower" map and the
// second the "caseSensitive" map.
std::pair<LexiconAssetCache::Lexicon, LexiconAssetCache::Lexicon> LexiconAssetCache::decode(
    std::string_view text) {
    const json::Json root = json::parse(text);
    json::requireObject(root, "root");
    return {decodeLexicon(root, "lower"), decodeLexicon(root, "caseSensitive")};
}

void LexiconAssetCache::load(const std::filesystem::path& folder,
                             const std::unordered_set<std::string>& allowedTokens) {
    std::lock_guard lock(mutex_);
    // An empty case-sensitive map sends every call back to the file.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
    const std::filesystem::path file = folder / kLexiconFile;
    std::error_code ec;
    // The error_code overload reports a filesystem error as "does not exist" instead of throwing.
    if (!std::filesystem::exists(file, ec)) {
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
    }
    // Decoding into locals means the stored maps change only after every step has succeeded.
    Lexicon lower;
    Lexicon caseSensitive;
    try {
        platform::files::RegularFile input(file);
        auto decoded = decode(input.readAll());
        lower = filteredLexicon(std::move(decoded.first), allowedTokens);
        caseSensitive = filteredLexicon(std::move(decoded.second), allowedTokens);
    } catch (const std::exception& e) {
        // Any exception from reading, parsing or type checks discards the maps from an earlier
        // load, not just this attempt's.
        wordToPhonemes_.clear();
        caseSensitiveWordToPhonemes_.clear();
        isLoaded_ = false;
        throw TTSError::processingFailed(std::string("Failed to load lexicon cache: ") + e.what());
    }
    // Only the lower map must be non-empty; an empty case-sensitive map is accepted. This throw
    // leaves the stored maps and flag as they were.
    if (lower.empty()) {
        throw TTSError::processingFailed(
            "us_lexicon_cache.json had no entries within the allowed token set");
    }
    wordToPhonemes_ = std::move(lower);
    caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
    isLoaded_ = true;
    lexiconLogger().info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_.size()) +
                         " entries");
}

std::pair<LexiconAssetCache::Lexicon, LexiconAssetCache::Lexicon> LexiconAssetCache::lexicons()
    const {
    std::lock_guard lock(mutex_);
    // Returns copies taken under the lock, so callers can use them without holding the mutex.
    return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

bool LexiconAssetCache::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

}  // namespace sonaveil
