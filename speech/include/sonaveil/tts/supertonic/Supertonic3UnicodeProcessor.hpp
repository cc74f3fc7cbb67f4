#pragma once
// Text for the Supertonic-3 engine: the caller's text cut into chunks the models can take,
// and each chunk normalised, wrapped in language tags and turned into a row of ids through
// the unicode index table ("unicode_indexer.json").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonaveil {

class Supertonic3UnicodeProcessor {
  public:
    struct Indexed {
        std::vector<std::vector<std::int64_t>> rows;       // one row of 128 ids per text
        std::vector<std::vector<std::vector<float>>> masks;  // one group of one row per text
    };
    // A chunk that fits an index row, from fitToIndexRow.
    struct FittedPieces {
        std::vector<std::string> pieces;
        // A single word was still too long alone; its row keeps its first 128 scalars.
        bool cutWord = false;
    };

    explicit Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer)
        : indexer_(std::move(indexer)) {}

    const std::vector<std::int64_t>& indexer() const noexcept { return indexer_; }

    // Paragraphs, then sentences, clauses and words, each chunk at most maxLength characters
    // (grapheme clusters) unless one word alone is longer.
    static std::vector<std::string> chunkText(std::string_view text, int maxLength);
    // The text as the models read it, without tags; empty when nothing is left to say.
    static std::string normalize(std::string_view text);
    static std::string preprocessText(std::string_view text, std::string_view language);
    // The chunk as is when its tagged form has at most 128 scalars; else split again at word
    // boundaries into pieces that each fit.
    static FittedPieces fitToIndexRow(std::string_view chunk, std::string_view language);

    // Throws Supertonic3Error (unsupportedLanguage, emptyText) and std::invalid_argument for
    // lists of different lengths.
    Indexed process(const std::vector<std::string>& texts,
                    const std::vector<std::string>& languages) const;

    static std::vector<std::vector<std::vector<float>>> makeMasks(
        const std::vector<std::int64_t>& lengths, int maxLength);

  private:
    std::vector<std::int64_t> indexer_;
};

}  // namespace sonaveil
