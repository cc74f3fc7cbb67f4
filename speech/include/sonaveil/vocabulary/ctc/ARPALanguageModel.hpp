#pragma once
// A word bigram language model read from an ARPA text file. Only the unigram and bigram
// sections are read; values are stored as natural logarithms.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonaveil {

class ARPAError : public std::runtime_error {
  public:
    enum class Kind { cannotOpen };
    static ARPAError cannotOpen(std::filesystem::path path);
    Kind kind() const noexcept { return Kind::cannotOpen; }
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    explicit ARPAError(std::filesystem::path path);
    std::filesystem::path path_;
};

class ARPALanguageModel {
  public:
    // ln 10 in single precision: the factor applied to every value read.
    static constexpr float ln10 = 2.3025851f;
    // The log probability of a word without a unigram entry.
    static constexpr float unknownWordLogProb = -23.026f;
    // A line longer than this is skipped as malformed rather than buffered whole.
    static constexpr std::size_t maxLineBytes = 1 << 20;

    struct Entry {
        float logProb = 0.0f;
        float backoff = 0.0f;
        bool operator==(const Entry&) const = default;
    };

    // Hash that lets the tables be searched with a string_view.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    template <class V>
    using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

    TextMap<Entry> unigrams;
    TextMap<TextMap<Entry>> bigrams;

    // Reads the file line by line; malformed lines (also overlong ones and ones that are not
    // UTF-8) are skipped with a warning. In the bigram section a field holding two words with a
    // space between them is read as both words, followed by the back-off. Throws
    // ARPAError::cannotOpen when the file cannot be opened for reading or is not a regular file.
    static ARPALanguageModel load(const std::filesystem::path& path);

    // Natural-log probability of word after previous, with back-off.
    float score(std::string_view word,
                std::optional<std::string_view> previous = std::nullopt) const;
};

}  // namespace sonaveil
