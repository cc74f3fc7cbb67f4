#pragma once
// A Burkhard-Keller tree over the lowercased texts of vocabulary terms under the edit distance in
// user-perceived characters: a query visits only the subtrees the triangle inequality cannot rule
// out. Built once, never changed; copies share the nodes.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sonaveil/vocabulary/CustomVocabularyTerm.hpp"

namespace sonaveil {

class BKTree {
  public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        int distance = 0;
    };

    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;  // the term's lowercased text
        // Edit distance to this node's key -> index of the child node.
        std::map<int, std::size_t> children;
    };

    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every term within maxDistance of the lowercased query. Children are visited in ascending
    // distance, so the order is reproducible; callers that need an order still sort.
    std::vector<SearchResult> search(std::string_view query, int maxDistance) const;

    // The tree's metric: edit distance in user-perceived characters, canonically equivalent
    // characters equal.
    static int distance(std::string_view a, std::string_view b);

    bool isEmpty() const noexcept { return nodes_->empty(); }
    int termCount() const noexcept { return termCount_; }
    // Nodes in building order; the root is the first.
    const std::vector<Node>& nodes() const noexcept { return *nodes_; }

  private:
    std::shared_ptr<const std::vector<Node>> nodes_;
    int termCount_ = 0;
};

}  // namespace sonaveil
