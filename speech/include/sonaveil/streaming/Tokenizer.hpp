#pragma once
// A token vocabulary: a JSON object from decimal id strings to text pieces. Immutable once read.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonaveil {

class Tokenizer {
  public:
    // Reads the file. Throws std::system_error when it cannot be read or is not a regular file
    // (a folder, FIFO or device), the JSON parser's error when it is not JSON, and ASRError
    // processingFailed when the top level is not an object of strings to strings.
    explicit Tokenizer(const std::filesystem::path& vocabURL);
    // The same from JSON text already in memory.
    static Tokenizer fromJson(std::string_view json);

    // Pieces of the known ids joined, "▁" as a space, spaces and tabs trimmed at both ends.
    std::string decode(const std::vector<int>& ids) const;
    std::optional<std::string> token(int id) const;

    const std::map<std::string, std::string>& vocab() const noexcept { return vocab_; }
    const std::map<int, std::string>& idToToken() const noexcept { return idToToken_; }

    // Removes spaces, tabs and the other horizontal space separators (no-break, figure, thin,
    // ideographic…) at both ends; line breaks stay.
    static std::string trimHorizontalSpace(std::string text);

    // The decode rule on a piece table.
    static std::string decode(const std::vector<int>& ids, const std::map<int, std::string>& table);

  private:
    Tokenizer() = default;
    void parse(std::string_view json);

    std::map<std::string, std::string> vocab_;
    std::map<int, std::string> idToToken_;
};

}  // namespace sonaveil
