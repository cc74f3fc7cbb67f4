#pragma once
// Pairs up the elements of two sequences that stand for the same thing, such as the tokens two
// neighbouring chunks decoded in their shared audio.
#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "sonaveil/asr/SequenceMatch.hpp"

namespace sonaveil {

// The longest common subsequence of left and right under isMatch(leftElement, rightElement), as
// matches of length 1 in ascending order of both positions. Either side empty: no matches.
// Time and memory grow with left.size() × right.size().
template <typename L, typename R, typename IsMatch>
std::vector<SequenceMatch> longestCommonSubsequence(std::span<const L> left,
                                                    std::span<const R> right, IsMatch isMatch) {
    const std::size_t n = left.size();
    const std::size_t m = right.size();
    std::vector<SequenceMatch> matches;
    if (n == 0 || m == 0) return matches;

    const std::size_t width = m + 1;
    std::vector<int> table((n + 1) * width, 0);
    auto cell = [&](std::size_t i, std::size_t j) -> int& { return table[i * width + j]; };
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            cell(i, j) = isMatch(left[i - 1], right[j - 1])
                             ? cell(i - 1, j - 1) + 1
                             : std::max(cell(i - 1, j), cell(i, j - 1));
        }
    }

    // The walk asks the predicate again, so a matching pair is taken whenever the walk reaches
    // it; on a tie it moves along the right sequence.
    std::size_t i = n;
    std::size_t j = m;
    while (i > 0 && j > 0) {
        if (isMatch(left[i - 1], right[j - 1])) {
            matches.push_back({static_cast<int>(i - 1), static_cast<int>(j - 1), 1});
            --i;
            --j;
        } else if (cell(i - 1, j) <= cell(i, j - 1)) {
            --j;
        } else {
            --i;
        }
    }
    std::reverse(matches.begin(), matches.end());
    return matches;
}

}  // namespace sonaveil
