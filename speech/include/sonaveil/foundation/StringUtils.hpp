#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonaveil::StringUtils {

// Edit distance between two element lists (insertions, deletions and substitutions cost 1).
// Keeps the full (m + 1) x (n + 1) table.
template <typename T>
std::size_t levenshteinDistance(std::span<const T> a, std::span<const T> b) {
    const std::size_t m = a.size();
    const std::size_t n = b.size();
    if (m == 0) return n;
    if (n == 0) return m;
    std::vector<std::size_t> table((m + 1) * (n + 1));
    const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& {
        return table[i * (n + 1) + j];
    };
    for (std::size_t j = 0; j <= n; ++j) at(0, j) = j;
    for (std::size_t i = 0; i <= m; ++i) at(i, 0) = i;
    for (std::size_t i = 1; i <= m; ++i) {
        for (std::size_t j = 1; j <= n; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
        }
    }
    return at(m, n);
}

// Edit distance between two lists of strings, elements compared by equality.
std::size_t levenshteinDistance(const std::vector<std::string>& a,
                                const std::vector<std::string>& b);

// Edit distance between two UTF-8 texts counted in user-perceived characters (grapheme
// clusters). Invalid UTF-8 sequences count as U+FFFD.
std::size_t levenshteinDistance(std::string_view a, std::string_view b);

// Splits UTF-8 text into its grapheme clusters.
std::vector<std::string> graphemeClusters(std::string_view text);

// Every word-boundary marker (U+2581) of sub-word pieces made a single space.
std::string wordBoundaryMarkersToSpaces(std::string_view text);

}  // namespace sonaveil::StringUtils
