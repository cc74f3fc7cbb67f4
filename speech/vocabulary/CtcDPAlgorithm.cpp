/*
 * Aligns a keyword's token ids against per-frame log-probabilities with a CTC-style Viterbi pass
 * and finds where the keyword scores best. alignmentTable interleaves the tokens with blanks,
 * keeps two rolling rows of state scores, and stores for every frame and keyword prefix the best
 * score with its start and end frames. searchKeyword reads the full-keyword column, keeps peaks of
 * the length-normalized score that reach the threshold, and can hand them to mergeOverlapping. A
 * wildcard id matches any frame at zero cost.
 */
#include "sonaveil/vocabulary/CtcDPAlgorithm.hpp"

#include <algorithm>

#include "sonaveil/vocabulary/ContextBiasingConstants.hpp"

namespace sonaveil {
namespace {

// Scores at or below this count as unreachable, so adding emissions to an unreachable score never
// revives a path.
constexpr float halfUnreachable = -1.7014117e38f;

// A row's log-probability of an id; ids outside the row cannot be emitted there.
float emission(const std::vector<float>& row, int id) {
    return id >= 0 && static_cast<std::size_t>(id) < row.size() ? row[static_cast<std::size_t>(id)]
                                                                : CtcDPAlgorithm::unreachable;
}

}  // namespace

// Row t is after t frames, column l after l tokens; column 0 is 0 in every row, so a match may
// begin at any frame.
CtcDPAlgorithm::AlignmentTable::AlignmentTable(std::size_t frames, std::size_t tokens)
    : rows_(frames + 1),
      columns_(tokens + 1),
      score_(rows_ * columns_, unreachable),
      start_(rows_ * columns_, 0),
      end_(rows_ * columns_, 0) {
    for (std::size_t t = 0; t < rows_; ++t) score_[t * columns_] = 0;
}

void CtcDPAlgorithm::AlignmentTable::set(std::size_t t, std::size_t l, float score, int start,
                                         int end) {
    score_[t * columns_ + l] = score;
    start_[t * columns_ + l] = start;
    end_[t * columns_ + l] = end;
}

// The result is blank, symbol, blank, ..., blank: 2N+1 states, with token l at state 2l-1 and its
// trailing blank at 2l.
std::vector<CtcDPAlgorithm::ExpandedSymbol> CtcDPAlgorithm::expandTokens(
    std::span<const int> tokenIds) {
    std::vector<ExpandedSymbol> symbols;
    symbols.reserve(2 * tokenIds.size() + 1);
    symbols.push_back({SymbolKind::blank, 0});
    for (int id : tokenIds) {
        if (id == ContextBiasingConstants::wildcardTokenId) {
            symbols.push_back({SymbolKind::wildcard, 0});
        } else {
            symbols.push_back({SymbolKind::token, id});
        }
        symbols.push_back({SymbolKind::blank, 0});
    }
    return symbols;
}

// Wildcards add nothing to a score, so only real tokens count toward the normalizer in
// searchKeyword.
int CtcDPAlgorithm::nonWildcardCount(std::span<const int> tokenIds) {
    return static_cast<int>(std::count_if(tokenIds.begin(), tokenIds.end(), [](int id) {
        return id != ContextBiasingConstants::wildcardTokenId;
    }));
}

CtcDPAlgorithm::AlignmentTable CtcDPAlgorithm::alignmentTable(Rows logProbs,
                                                              std::span<const int> tokenIds,
                                                              int blankId) {
    const std::size_t T = logProbs.size();
    const std::size_t N = tokenIds.size();
    AlignmentTable table(T, N);
    // Empty keyword: every row scores 0 with start and end frame 0.
    if (N == 0) {
        for (std::size_t t = 0; t <= T; ++t) table.set(t, 0, 0, 0, 0);
        return table;
    }
    const std::vector<ExpandedSymbol> symbols = expandTokens(tokenIds);
    const std::size_t L = symbols.size();

    // Which states may be entered by skipping the blank before them.
    std::vector<char> skipAllowed(L, 0);
    // A token may skip its preceding blank only after a wildcard or a different token, so two
    // equal tokens in a row need a blank between them; a wildcard may skip unless another wildcard
    // lies two states back. Blank states never skip.
    for (std::size_t s = 2; s < L; ++s) {
        const ExpandedSymbol& here = symbols[s];
        const ExpandedSymbol& before = symbols[s - 2];
        if (here.kind == SymbolKind::token) {
            skipAllowed[s] = before.kind == SymbolKind::wildcard ||
                             (before.kind == SymbolKind::token && before.tokenId != here.tokenId);
        } else if (here.kind == SymbolKind::wildcard) {
            skipAllowed[s] = before.kind != SymbolKind::wildcard;
        }
    }

    // Two rolling rows of the state tables; the result table is filled row by row.
    std::vector<float> previous(L, unreachable), current(L, unreachable);
    std::vector<int> previousBegin(L, 0), currentBegin(L, 0);
    std::vector<int> previousLast(L, 0), currentLast(L, 0);
    previous[0] = 0;
    previousBegin[0] = 0;

    for (std::size_t t = 1; t <= T; ++t) {
        const std::vector<float>& row = logProbs[t - 1];
        // A blankId outside the row gives blank states zero cost.
        const float blank = blankId >= 0 && static_cast<std::size_t>(blankId) < row.size()
                                ? row[static_cast<std::size_t>(blankId)]
                                : 0.0f;
        // State 0 restarts at score 0 every frame with begin t, so the keyword may start after any
        // number of skipped frames; the recorded start is the 0-based index of the first frame the
        // keyword consumes.
        current[0] = 0;
        currentBegin[0] = static_cast<int>(t);
        currentLast[0] = 0;
        for (std::size_t s = 1; s < L; ++s) {
            const ExpandedSymbol& symbol = symbols[s];
            float e = 0;
            if (symbol.kind == SymbolKind::token) {
                e = emission(row, symbol.tokenId);
            } else if (symbol.kind == SymbolKind::blank) {
                e = blank;
            }
            // Viterbi step: the best of staying, advancing one state or skipping a blank; strict
            // comparisons prefer staying on ties. Wildcard states keep e at 0.
            float chosen = previous[s];
            std::size_t from = s;
            if (previous[s - 1] > chosen) {
                chosen = previous[s - 1];
                from = s - 1;
            }
            if (skipAllowed[s] && previous[s - 2] > chosen) {
                chosen = previous[s - 2];
                from = s - 2;
            }
            if (chosen <= halfUnreachable) {
                current[s] = unreachable;
                currentBegin[s] = 0;
                currentLast[s] = 0;
                continue;
            }
            current[s] = e + chosen;
            currentBegin[s] = previousBegin[from];
            // Non-blank states record t, one past the 0-based index of the frame they used; blanks
            // inherit it, so the end marks the last keyword symbol, not trailing blanks.
            currentLast[s] =
                symbol.kind == SymbolKind::blank ? previousLast[from] : static_cast<int>(t);
        }
        // A prefix of l tokens may end on token l or on its trailing blank; the better is stored,
        // the token on ties.
        for (std::size_t l = 1; l <= N; ++l) {
            const std::size_t tokenState = 2 * l - 1;
            const std::size_t blankState = 2 * l;
            const std::size_t s =
                current[tokenState] >= current[blankState] ? tokenState : blankState;
            table.set(t, l, current[s], currentBegin[s], currentLast[s]);
        }
        std::swap(previous, current);
        std::swap(previousBegin, currentBegin);
        std::swap(previousLast, currentLast);
    }
    // Row 0: nothing consumed, only the empty prefix has an alignment.
    for (std::size_t l = 1; l <= N; ++l) table.set(0, l, unreachable, 0, 0);
    for (std::size_t t = 0; t <= T; ++t) table.set(t, 0, 0, 0, 0);
    return table;
}

std::vector<CtcDPAlgorithm::KeywordDetection> CtcDPAlgorithm::searchKeyword(
    Rows logProbs, std::span<const int> tokenIds, bool mergeOverlapping, int blankId,
    float threshold) {
    const std::size_t T = logProbs.size();
    const std::size_t N = tokenIds.size();
    if (T == 0 || N == 0) return {};
    const AlignmentTable table = alignmentTable(logProbs, tokenIds, blankId);
    const int count = nonWildcardCount(tokenIds);
    const float c = count > 0 ? static_cast<float>(count) : 1.0f;
    // Fewer frames than tokens cannot hold every token once.
    if (T < N) return {};

    // Score per real token: -6 over 3 non-wildcard tokens gives -2.
    auto value = [&](std::size_t t) { return table.score(t, N) / c; };
    std::vector<KeywordDetection> found;
    for (std::size_t t = N; t <= T; ++t) {
        const float v = value(t);
        const float before = t > N ? value(t - 1) : unreachable;
        const float after = t < T ? value(t + 1) : unreachable;
        // A peak is at least its left neighbour and strictly above its right, so on a plateau the
        // last frame wins: values -3, -1, -1, -2 mark the third. The edges compare against
        // unreachable.
        if (v >= before && v > after && v >= threshold)
            found.push_back({v, table.start(t, N), table.end(t, N)});
    }
    // With no qualifying peak, the earliest frame with the highest value is tried against the
    // threshold.
    if (found.empty()) {
        std::size_t best = N;
        for (std::size_t t = N + 1; t <= T; ++t) {
            if (value(t) > value(best)) best = t;
        }
        if (value(best) >= threshold)
            found.push_back({value(best), table.start(best, N), table.end(best, N)});
    }
    if (!mergeOverlapping) return found;

    return CtcDPAlgorithm::mergeOverlapping(std::move(found));
}

// Stable sort by start, so equal starts keep their order; a detection overlaps when the previous
// end is at or past its start. The merged entry keeps the higher score, the start of whichever
// scored higher (the earlier on ties) and the later end: (0.5, 2, 8) then (0.7, 6, 12) gives (0.7,
// 6, 12).
std::vector<CtcDPAlgorithm::KeywordDetection> CtcDPAlgorithm::mergeOverlapping(
    std::vector<KeywordDetection> found) {
    std::stable_sort(found.begin(), found.end(),
                     [](const KeywordDetection& a, const KeywordDetection& b) {
                         return a.startFrame < b.startFrame;
                     });
    std::vector<KeywordDetection> merged;
    for (const KeywordDetection& d : found) {
        if (!merged.empty() && merged.back().endFrame >= d.startFrame) {
            KeywordDetection& last = merged.back();
            const bool better = d.score > last.score;
            last = {std::max(last.score, d.score), better ? d.startFrame : last.startFrame,
                    std::max(last.endFrame, d.endFrame)};
        } else {
            merged.push_back(d);
        }
    }
    return merged;
}

}  // namespace sonaveil
