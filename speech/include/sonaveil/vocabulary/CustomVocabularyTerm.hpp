#pragma once
// One word or phrase of a custom vocabulary, with its optional weight, aliases and token ids.
#include <optional>
#include <string>
#include <vector>

namespace sonaveil {

class CustomVocabularyTerm {
  public:
    // The text is kept as given; its lowercase form is derived here.
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<int>> tokenIds = std::nullopt,
                                  std::optional<std::vector<int>> ctcTokenIds = std::nullopt);

    const std::string& text() const noexcept { return text_; }
    const std::optional<float>& weight() const noexcept { return weight_; }
    const std::optional<std::vector<std::string>>& aliases() const noexcept { return aliases_; }
    // Token ids given by the caller; -1 matches any one token.
    const std::optional<std::vector<int>>& tokenIds() const noexcept { return tokenIds_; }
    // CTC token ids, preferred over tokenIds by the spotter.
    const std::optional<std::vector<int>>& ctcTokenIds() const noexcept { return ctcTokenIds_; }
    const std::string& textLowercased() const noexcept { return textLowercased_; }

    bool operator==(const CustomVocabularyTerm&) const = default;

  private:
    std::string text_;
    std::optional<float> weight_;
    std::optional<std::vector<std::string>> aliases_;
    std::optional<std::vector<int>> tokenIds_;
    std::optional<std::vector<int>> ctcTokenIds_;
    std::string textLowercased_;
};

}  // namespace sonaveil
