#include "sonaveil/vocabulary/BKTree.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "vocabulary/CharacterText.hpp"

namespace sonaveil {

int BKTree::distance(std::string_view a, std::string_view b) {
    const std::size_t d = vocabulary::characterDistance(a, b);
    return d > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(d);
}

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms)
    : termCount_(static_cast<int>(terms.size())) {
    auto nodes = std::make_shared<std::vector<Node>>();
    nodes->reserve(terms.size());
    // Built without recursion: each pending bucket names the node it hangs under, so even a long
    // chain of equal keys cannot exhaust the stack. Buckets keep the terms' order, and a bucket's
    // first term becomes its node before the rest are placed below it.
    struct Bucket {
        std::size_t parent;
        int key;
        std::vector<std::size_t> members;  // indices into terms
    };
    std::vector<Bucket> pending;
    auto place = [&](std::size_t nodeIndex, const std::vector<std::size_t>& rest) {
        std::map<int, std::vector<std::size_t>> buckets;
        const std::string key = (*nodes)[nodeIndex].normalizedText;
        for (std::size_t member : rest) {
            buckets[distance(terms[member].textLowercased(), key)].push_back(member);
        }
        // Pushed in descending order so that buckets are built in ascending distance.
        for (auto it = buckets.rbegin(); it != buckets.rend(); ++it) {
            pending.push_back({nodeIndex, it->first, std::move(it->second)});
        }
    };
    if (!terms.empty()) {
        nodes->push_back({terms[0], terms[0].textLowercased(), {}});
        std::vector<std::size_t> rest(terms.size() - 1);
        for (std::size_t i = 1; i < terms.size(); ++i) rest[i - 1] = i;
        place(0, rest);
    }
    while (!pending.empty()) {
        Bucket bucket = std::move(pending.back());
        pending.pop_back();
        const std::size_t first = bucket.members.front();
        const std::size_t index = nodes->size();
        nodes->push_back({terms[first], terms[first].textLowercased(), {}});
        (*nodes)[bucket.parent].children.emplace(bucket.key, index);
        bucket.members.erase(bucket.members.begin());
        place(index, bucket.members);
    }
    nodes_ = std::move(nodes);
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int maxDistance) const {
    std::vector<SearchResult> results;
    if (nodes_->empty()) return results;
    const std::string lowered = vocabulary::lowercasedText(query);
    const auto& nodes = *nodes_;
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
        const Node& node = nodes[stack.back()];
        stack.pop_back();
        const int d = distance(lowered, node.normalizedText);
        if (d <= maxDistance) results.push_back({node.term, node.normalizedText, d});
        // The band [d - m, d + m] in 64 bits: no overflow for any maximum distance.
        const std::int64_t lo = std::max<std::int64_t>(0, std::int64_t{d} - maxDistance);
        const std::int64_t hi = std::int64_t{d} + maxDistance;
        if (hi < lo || lo > INT32_MAX) continue;
        const auto first = node.children.lower_bound(static_cast<int>(lo));
        const auto last =
            hi >= INT32_MAX ? node.children.end() : node.children.upper_bound(static_cast<int>(hi));
        // Pushed in descending order so that the nearest child is visited first.
        for (auto it = std::make_reverse_iterator(last); it != std::make_reverse_iterator(first);
             ++it) {
            stack.push_back(it->second);
        }
    }
    return results;
}

}  // namespace sonaveil
