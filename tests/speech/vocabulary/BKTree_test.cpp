// The BK-tree: bounded edit-distance search over vocabulary texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>

#include "sonaveil/vocabulary/BKTree.hpp"

namespace sonaveil::test {
namespace {

// Each text becomes one term, in the given order; the tree is built from that order, which is what
// fixes the search order the first test expects.
std::vector<CustomVocabularyTerm> terms(std::initializer_list<const char*> texts) {
    std::vector<CustomVocabularyTerm> out;
    for (const char* t : texts) out.emplace_back(t);
    return out;
}

// (text, distance) pairs in the order found.
std::vector<std::pair<std::string, int>> found(const BKTree& tree, std::string_view query,
                                               int maxDistance) {
    // Keeps the results in the order the search returned them, so a test can check the traversal
    // order and not just the set.
    std::vector<std::pair<std::string, int>> out;
    for (const auto& r : tree.search(query, maxDistance))
        out.emplace_back(r.term.text(), r.distance);
    return out;
}

using Found = std::vector<std::pair<std::string, int>>;

TEST(BKTreeTest, SearchFindsTermsWithinTheDistance) {
    // An empty tree reports no terms and finds nothing, even with a wide bound.
    const BKTree empty({});
    EXPECT_EQ(empty.termCount(), 0);
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(empty.search("cat", 5).empty());

    // Two keys differ only in case, and café is written with a precomposed é, so lowercasing and
    // normalisation are both exercised.
    const BKTree tree(terms({"cat", "cut", "cot", "Kubernetes", "kubernetes", "caf\u00e9"}));
    EXPECT_EQ(tree.termCount(), 6);
    EXPECT_FALSE(tree.isEmpty());
    EXPECT_EQ(found(tree, "cat", 0), (Found{{"cat", 0}}));
    // Children are visited nearest first, so the order is fixed: cut and cot hang under cat at
    // distance 1 (cot below cut), café at 2.
    EXPECT_EQ(found(tree, "cat", 1), (Found{{"cat", 0}, {"cut", 1}, {"cot", 1}}));
    EXPECT_EQ(found(tree, "KUBERNETES", 0), (Found{{"Kubernetes", 0}, {"kubernetes", 0}}))
        << "the query is lowercased; equal keys are both kept";
    EXPECT_EQ(found(tree, "cafe\u0301", 0), (Found{{"caf\u00e9", 0}}))
        << "a decomposed é is the same character";
    // "cafe" against the key "café" is one substitution, so the distance is 1.
    EXPECT_EQ(found(tree, "cafe", 1), (Found{{"caf\u00e9", 1}}));
    // A negative bound gives an empty result.
    EXPECT_TRUE(tree.search("cat", -1).empty());
}

TEST(BKTreeTest, ExtremeDistancesStayInRange) {
    // cot hangs under cut: reaching it needs the band of a node at a distance above zero.
    const BKTree tree(terms({"cat", "cut", "cot", "dog", "kubernetes"}));
    // With INT_MAX as the bound, every term must come back, all five of them.
    EXPECT_EQ(tree.search("xyz", INT_MAX).size(), 5u) << "d + m must not wrap around";
    EXPECT_EQ(tree.search("cat", INT_MAX).size(), 5u);
    // With INT_MIN, nothing matches.
    EXPECT_TRUE(tree.search("xyz", INT_MIN).empty()) << "d - m must not wrap around";
}

TEST(BKTreeTest, SearchEqualsABruteForceScan) {
    // The fixed seed keeps every round reproducible.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> length(1, 8);
    std::uniform_int_distribution<int> letter(0, 3);  // a small alphabet: many near neighbours
    auto word = [&] {
        std::string w;
        for (int i = length(random); i > 0; --i)
            w.push_back(static_cast<char>('a' + letter(random)));
        return w;
    };
    for (int round = 0; round < 20; ++round) {
        std::vector<CustomVocabularyTerm> vocabulary;
        // 200 words of length 1 to 8 over four letters almost surely repeat some words, so
        // duplicate keys are exercised too.
        for (int i = 0; i < 200; ++i) vocabulary.emplace_back(word());
        const BKTree tree(vocabulary);
        for (int q = 0; q < 20; ++q) {
            const std::string query = word();
            for (int maxDistance = 0; maxDistance <= 3; ++maxDistance) {
                std::vector<std::pair<std::string, int>> expected;
                for (const auto& term : vocabulary) {
                    // The expected set compares the query with textLowercased(), the key the tree
                    // itself compares against.
                    const int d = BKTree::distance(query, term.textLowercased());
                    if (d <= maxDistance) expected.emplace_back(term.text(), d);
                }
                auto actual = found(tree, query, maxDistance);
                // The scan yields vocabulary order and the tree yields traversal order, so both
                // are sorted by text, then distance, with duplicates kept.
                std::sort(expected.begin(), expected.end());
                std::sort(actual.begin(), actual.end());
                ASSERT_EQ(actual, expected) << query << " within " << maxDistance;
            }
        }
    }
}

}  // namespace
}  // namespace sonaveil::test
