#pragma once
// Aligns a term's token ids against per-frame CTC log-probabilities. The term may begin and end
// at any frame (tokens separated by optional blanks; the id -1 matches any one token), so the
// alignment finds the best occurrence inside a longer stretch of audio. Pure functions.
#include <cstddef>
#include <span>
#include <vector>

namespace sonaveil {

struct CtcDPAlgorithm {
    // The most negative finite float: no alignment.
    static constexpr float unreachable = -3.4028235e38f;

    enum class SymbolKind { token, blank, wildcard };
    struct ExpandedSymbol {
        SymbolKind kind = SymbolKind::blank;
        int tokenId = 0;  // of a token
        bool operator==(const ExpandedSymbol&) const = default;
    };

    // One occurrence: the score per non-wildcard token, the first frame of the first token and
    // one past the last frame spent on a token.
    struct KeywordDetection {
        float score = 0;
        int startFrame = 0;
        int endFrame = 0;
        bool operator==(const KeywordDetection&) const = default;
    };

    // Rows t = 0..frames (frames consumed), columns l = 0..tokens (tokens matched).
    class AlignmentTable {
      public:
        AlignmentTable(std::size_t frames, std::size_t tokens);
        std::size_t rows() const noexcept { return rows_; }
        std::size_t columns() const noexcept { return columns_; }
        float score(std::size_t t, std::size_t l) const { return score_[t * columns_ + l]; }
        int start(std::size_t t, std::size_t l) const { return start_[t * columns_ + l]; }
        int end(std::size_t t, std::size_t l) const { return end_[t * columns_ + l]; }
        void set(std::size_t t, std::size_t l, float score, int start, int end);

      private:
        std::size_t rows_;
        std::size_t columns_;
        std::vector<float> score_;
        std::vector<int> start_;
        std::vector<int> end_;
    };

    using Rows = std::span<const std::vector<float>>;

    static std::vector<ExpandedSymbol> expandTokens(std::span<const int> tokenIds);
    static int nonWildcardCount(std::span<const int> tokenIds);
    static AlignmentTable alignmentTable(Rows logProbs, std::span<const int> tokenIds, int blankId);
    static std::vector<KeywordDetection> searchKeyword(Rows logProbs, std::span<const int> tokenIds,
                                                       bool mergeOverlapping, int blankId,
                                                       float threshold);
    // Detections sorted by start frame (stable); each one that starts at or before the end of
    // the last kept one is folded into it.
    static std::vector<KeywordDetection> mergeOverlapping(std::vector<KeywordDetection> found);
};

}  // namespace sonaveil
