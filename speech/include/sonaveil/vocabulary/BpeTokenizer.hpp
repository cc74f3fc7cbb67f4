#pragma once
// A byte-pair-encoding tokenizer read from a CTC model's "tokenizer.json": turns short texts
// (vocabulary terms) into the model's token ids. Immutable after loading.
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonaveil {

class BpeTokenizer {
  public:
    // Failures of load; what() is the user-readable description.
    class Error : public std::runtime_error {
      public:
        enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

        static Error fileNotFound(std::filesystem::path file);
        static Error invalidJSON(std::string text);
        static Error missingField(std::string field);
        static Error unsupportedTokenizerType(std::string type);

        Kind kind() const noexcept { return kind_; }
        // The text, field name or type; the file's path for fileNotFound.
        const std::string& detail() const noexcept { return detail_; }

      private:
        Error(Kind kind, const std::string& description, std::string detail);
        Kind kind_;
        std::string detail_;
    };

    using Merge = std::pair<std::string, std::string>;

    // Keys are compared as canonically equivalent texts (kept in composed form).
    BpeTokenizer(std::unordered_map<std::string, int> vocab, std::vector<Merge> merges,
                 std::unordered_map<std::string, int> addedTokens);

    // Reads folder/"tokenizer.json"; a folder or special file there is fileNotFound, like no
    // file. Read and JSON syntax failures are reported as they are.
    static std::shared_ptr<BpeTokenizer> load(const std::filesystem::path& folder);

    std::vector<int> encode(std::string_view text, bool addLeadingBoundary) const;

    const std::unordered_map<std::string, int>& vocab() const noexcept { return vocab_; }
    const std::vector<Merge>& merges() const noexcept { return merges_; }
    const std::unordered_map<std::string, int>& addedTokens() const noexcept {
        return addedTokens_;
    }

  private:
    int idOf(const std::string& symbol) const;

    std::unordered_map<std::string, int> vocab_;
    std::vector<Merge> merges_;
    std::unordered_map<std::string, int> addedTokens_;
    // First rank of each pair, keyed by the two symbols joined with a NUL.
    std::unordered_map<std::string, std::size_t> ranks_;
};

}  // namespace sonaveil
