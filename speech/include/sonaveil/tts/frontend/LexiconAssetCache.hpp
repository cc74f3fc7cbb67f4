#pragma once
// The English pronunciation lexicon "us_lexicon_cache.json", loaded once and reduced to the
// phoneme symbols a synthesis engine can encode. Operations run one at a time.
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sonaveil {

class LexiconAssetCache {
  public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;

    LexiconAssetCache() = default;
    LexiconAssetCache(const LexiconAssetCache&) = delete;
    LexiconAssetCache& operator=(const LexiconAssetCache&) = delete;

    // Loads "us_lexicon_cache.json" from `folder`, keeping of each pronunciation only the
    // symbols in allowedTokens. Returns at once when loaded already with a non-empty
    // case-sensitive map. Throws TTSError (processingFailed): a missing file or no lower-case
    // entries leave the instance as it was; an unreadable or malformed file empties it.
    void load(const std::filesystem::path& folder,
              const std::unordered_set<std::string>& allowedTokens);

    // (lower-case word to symbols, word as written to symbols), copies.
    std::pair<Lexicon, Lexicon> lexicons() const;
    bool isLoaded() const;

    // The two maps of a lexicon file's text, unfiltered. Throws DecodingError when it is no
    // JSON object with "lower" and "caseSensitive" objects of text arrays.
    static std::pair<Lexicon, Lexicon> decode(std::string_view json);

  private:
    mutable std::mutex mutex_;
    Lexicon wordToPhonemes_;
    Lexicon caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
};

}  // namespace sonaveil
