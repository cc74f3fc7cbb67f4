#pragma once
// The g2pW model's polyphone catalogue, "POLYPHONIC_CHARS.txt": lines of one character, spaces or
// tabs, and one of its readings in bopomofo with an optional tone mark. The sorted distinct
// readings are the model's output classes.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonaveil {

class MandarinPolyphoneCatalog {
  public:
    class LoadError : public std::runtime_error {
      public:
        static LoadError malformed(std::string message);
        const std::string& message() const noexcept { return message_; }

      private:
        explicit LoadError(std::string message);
        std::string message_;
    };

    // Parses file text; throws LoadError at the first malformed line.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    // Reads the file as UTF-8 and parses it. A file that cannot be opened or read, or is not
    // UTF-8, throws std::system_error or std::runtime_error naming it.
    static MandarinPolyphoneCatalog contentsOf(const std::filesystem::path& file);

    // The character's class numbers, or nothing when it is not polyphonic here.
    const std::vector<int>* candidates(std::string_view character) const;
    std::optional<std::string> label(std::ptrdiff_t index) const;
    std::optional<std::string> digitLabel(std::ptrdiff_t index) const;
    // The label with its tone mark as the voice's tone digit: ㄓㄨㄥˋ gives ㄓㄨㄥ4, an unmarked
    // ㄓㄨㄥ gives ㄓㄨㄥ1.
    static std::string outputSpelling(std::string_view label);

    const std::vector<std::string>& chars() const noexcept { return chars_; }
    const std::vector<std::string>& labels() const noexcept { return labels_; }
    const std::unordered_map<std::string, std::vector<int>>& candidatesByChar() const noexcept {
        return candidatesByChar_;
    }
    const std::unordered_map<std::string, std::size_t>& charIndex() const noexcept {
        return charIndex_;
    }

  private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    std::unordered_map<std::string, std::vector<int>> candidatesByChar_;
    std::unordered_map<std::string, std::size_t> charIndex_;
};

}  // namespace sonaveil
