#pragma once
// The g2pW model's character tokenizer: "vocab.txt" (one token per line, the id is the line's
// number from 0) and the four fixed-length arrays the model reads for a sentence given as
// characters. Characters are looked up as they are: no splitting, case or normalisation.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonaveil {

class MandarinBertTokenizer {
  public:
    using Vocab = std::unordered_map<std::string, std::int32_t>;

    static constexpr std::size_t defaultMaxLength = 512;

    struct Encoded {
        // [CLS], one id per kept character, [SEP], then [PAD] up to the length.
        std::vector<std::int32_t> inputIds;
        std::vector<std::int32_t> attentionMask;
        std::vector<std::int32_t> tokenTypeIds;
        // The index in inputIds of each kept character's token.
        std::vector<std::ptrdiff_t> tokenPositionForChar;

        bool operator==(const Encoded&) const = default;
    };

    class LoadError : public std::runtime_error {
      public:
        enum class Kind { missingSpecialToken, emptyVocab };
        static LoadError missingSpecialToken(std::string token);
        static LoadError emptyVocab(std::filesystem::path file);

        Kind kind() const noexcept { return kind_; }
        // The missing token, or the file's path.
        const std::string& detail() const noexcept { return detail_; }

      private:
        LoadError(Kind kind, const std::string& description, std::string detail);
        Kind kind_;
        std::string detail_;
    };

    // Loads "vocab.txt"; LF or CRLF line ends. A file that cannot be opened or read, or is not
    // UTF-8, throws std::system_error or std::runtime_error naming it; LoadError otherwise.
    explicit MandarinBertTokenizer(const std::filesystem::path& vocabURL);
    // From a token map; throws LoadError::missingSpecialToken.
    explicit MandarinBertTokenizer(Vocab vocab);

    struct SpecialTokens {
        std::int32_t clsId;
        std::int32_t sepId;
        std::int32_t padId;
        std::int32_t unkId;
    };
    // Looks up [CLS], [SEP], [PAD] and [UNK] in that order; the first missing one throws.
    static SpecialTokens resolveSpecialTokens(const Vocab& vocab);

    // The characters beyond maxLength - 2 are left out; unknown characters get [UNK].
    Encoded encode(std::span<const std::string> characters,
                   std::size_t maxLength = defaultMaxLength) const;

    const Vocab& vocab() const noexcept { return vocab_; }
    std::int32_t clsId() const noexcept { return special_.clsId; }
    std::int32_t sepId() const noexcept { return special_.sepId; }
    std::int32_t padId() const noexcept { return special_.padId; }
    std::int32_t unkId() const noexcept { return special_.unkId; }

  private:
    Vocab vocab_;
    SpecialTokens special_;
};

}  // namespace sonaveil
