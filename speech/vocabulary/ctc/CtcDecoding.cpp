/*
 * Turns per-frame CTC score rows into text, either greedily or by prefix beam search with an
 * optional ARPA word model. The greedy decoders take the best id of each frame, drop blanks and
 * collapse repeats. The beam search keeps each hypothesis's collapsed tokens as a chain of shared
 * PrefixNodes, so extending a hypothesis costs one node. It splits each hypothesis's probability
 * into ending-in-blank and ending-in-token parts, merges hypotheses that reach the same prefix
 * through a BeamSet, and keeps the best beamWidth of them after each frame. The MultiArray
 * overloads read the first batch entry through ctc::readFirstBatch and throw std::invalid_argument
 * when it cannot be read.
 */
#include "sonaveil/vocabulary/ctc/CtcDecoding.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "sonaveil/foundation/StringUtils.hpp"
#include "vocabulary/ctc/CtcLogits.hpp"

namespace sonaveil {

namespace {

// Log of zero probability; a beam part at this value contributes nothing to a logAddExp sum.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// U+2581, the mark a vocabulary piece begins with when it starts a new word; the word text built
// for the language model leaves it out.
const std::string kWordMark = "\u2581";

// Stable log(e^a + e^b): subtracting the larger value keeps exp from overflowing, e.g. a = b = 0
// gives log 2 ≈ 0.693, and a = 1000, b = 0 gives about 1000 rather than inf.
float logAddExp(float a, float b) {
    if (a <= kNegInf) return b;
    if (b <= kNegInf) return a;
    const float m = std::max(a, b);
    return std::log(std::exp(a - m) + std::exp(b - m)) + m;
}

// Sorting keys treat NaN as the lowest score, so the orderings stay well defined.
float sortKey(float score) { return std::isnan(score) ? kNegInf : score; }

// A collapsed token prefix, shared between hypotheses: each node adds one token to its parent.
struct PrefixNode {
    PrefixNode() = default;
    PrefixNode(const PrefixNode&) = delete;
    PrefixNode& operator=(const PrefixNode&) = delete;
    // Unlinks the chain iteratively: a long prefix must not recurse once per token.
    ~PrefixNode() {
        // Each step releases this chain's hold on one ancestor, and stops at the first one another
        // prefix still owns, since that owner keeps the rest alive.
        std::shared_ptr<const PrefixNode> link = std::move(parent);
        while (link && link.use_count() == 1) {
            std::shared_ptr<const PrefixNode> up = std::move(link->parent);
            link = std::move(up);
        }
    }
    // Mutable so the destructor can move out of the parent of a node it only reaches through a
    // pointer to const.
    mutable std::shared_ptr<const PrefixNode> parent;
    int token = 0;
    std::size_t length = 0;
    std::uint64_t hash = 0;
};
using Prefix = std::shared_ptr<const PrefixNode>;

// A null prefix is the empty one. The hash folds the token and the new length into the parent's
// hash (a fixed seed at the root), so two equal prefixes always hash alike; collisions are settled
// by samePrefix.
Prefix extend(const Prefix& prefix, int token) {
    auto node = std::make_shared<PrefixNode>();
    node->parent = prefix;
    node->token = token;
    node->length = prefix ? prefix->length + 1 : 1;
    const std::uint64_t base = prefix ? prefix->hash : 0x9E3779B97F4A7C15ull;
    node->hash =
        (base ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(token))) * 0x100000001B3ull +
        node->length;
    return node;
}

// Walks both chains toward the root and stops early once they reach the same node, since shared
// ancestors need not be compared; a null pointer equals only another null pointer.
bool samePrefix(const PrefixNode* a, const PrefixNode* b) {
    while (a != b) {
        if (!a || !b || a->token != b->token || a->length != b->length) return false;
        a = a->parent.get();
        b = b->parent.get();
    }
    return true;
}

// The chain runs from the last token back to the first, so ids are written from the end of the
// vector.
std::vector<int> tokensOf(const Prefix& prefix) {
    std::vector<int> ids(prefix ? prefix->length : 0);
    std::size_t i = ids.size();
    for (const PrefixNode* node = prefix.get(); node; node = node->parent.get())
        ids[--i] = node->token;
    return ids;
}

// One hypothesis. `word` holds the pieces of the word being built, already joined.
struct CtcBeam {
    // pBlank and pNonBlank are the log probabilities of all alignments reaching this prefix whose
    // last frame is a blank or a token; lmScore holds the word-model terms added so far.
    Prefix prefix;
    float pBlank = kNegInf;
    float pNonBlank = kNegInf;
    float lmScore = 0.0f;
    std::string word;
    std::optional<std::string> prevWord;

    float total() const { return logAddExp(pBlank, pNonBlank); }
    float score() const { return total() + lmScore; }
    // -1 for the empty prefix, which matches no vocabulary id, so the first token is always an
    // extension.
    int lastToken() const { return prefix ? prefix->token : -1; }
};

struct PrefixHash {
    std::size_t operator()(const PrefixNode* node) const noexcept {
        return node ? static_cast<std::size_t>(node->hash) : 0;
    }
};
struct PrefixEqual {
    bool operator()(const PrefixNode* a, const PrefixNode* b) const noexcept {
        return samePrefix(a, b);
    }
};

// The next frame's hypotheses, merged by prefix, in insertion order.
class BeamSet {
  public:
    void reserve(std::size_t n) {
        beams_.reserve(n);
        // The index gets twice the beam count in buckets to keep its load factor low.
        index_.reserve(n * 2);
    }
    void add(CtcBeam&& beam) {
        // Keys are matched by prefix content, not by pointer, so two beams that built the same
        // tokens along different paths merge; the key pointer stays valid because the stored beam
        // owns that node.
        const auto [it, inserted] = index_.try_emplace(beam.prefix.get(), beams_.size());
        if (inserted) {
            beams_.push_back(std::move(beam));
            return;
        }
        CtcBeam& stored = beams_[it->second];
        // Only the probabilities are summed; the first beam added keeps its lmScore, word and
        // prevWord.
        stored.pBlank = logAddExp(stored.pBlank, beam.pBlank);
        stored.pNonBlank = logAddExp(stored.pNonBlank, beam.pNonBlank);
    }
    std::vector<CtcBeam>& beams() { return beams_; }

  private:
    std::vector<CtcBeam> beams_;
    std::unordered_map<const PrefixNode*, std::size_t, PrefixHash, PrefixEqual> index_;
};

void requireRows(bool ok, const std::string& problem) {
    if (!ok) throw std::invalid_argument("CTC logits " + problem);
}

std::vector<std::vector<float>> rowsOf(const ctc::DenseLogits& dense) {
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(dense.frames));
    for (std::int64_t t = 0; t < dense.frames; ++t) {
        rows[static_cast<std::size_t>(t)].assign(dense.row(t), dense.row(t) + dense.vocabularySize);
    }
    return rows;
}

}  // namespace

// Ids missing from the vocabulary add nothing; word-boundary marks become spaces before the ends
// are trimmed.
std::string tokensToText(std::span<const int> tokenIds, const CtcVocabulary& vocabulary) {
    std::string joined;
    for (int id : tokenIds) {
        const auto it = vocabulary.find(id);
        if (it != vocabulary.end()) joined += it->second;
    }
    return ctc::trimSpacesAndTabs(StringUtils::wordBoundaryMarkersToSpaces(joined));
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs,
                            const CtcVocabulary& vocabulary, int blankId) {
    std::vector<int> ids;
    int previous = -1;
    // Example: best ids a, a, blank, a give a then a again, since the blank resets previous; a, a,
    // a give a single a.
    for (const auto& frame : logProbs) {
        // An empty frame is skipped and leaves previous unchanged, so a repeat across it still
        // collapses.
        if (frame.empty()) continue;
        const int best =
            ctc::argmaxLowestIndex(frame.data(), static_cast<std::int64_t>(frame.size()));
        if (best != blankId && best != previous) ids.push_back(best);
        previous = best;
    }
    return tokensToText(ids, vocabulary);
}

std::string ctcGreedyDecode(const platform::ml::MultiArray& logits, const CtcVocabulary& vocabulary,
                            int blankId) {
    std::string problem;
    const auto dense = ctc::readFirstBatch(logits, problem);
    requireRows(dense.has_value(), problem);
    std::vector<int> ids;
    int previous = -1;
    for (std::int64_t t = 0; t < dense->frames; ++t) {
        if (dense->vocabularySize == 0) continue;
        const int best = ctc::argmaxLowestIndex(dense->row(t), dense->vocabularySize);
        if (best != blankId && best != previous) ids.push_back(best);
        previous = best;
    }
    return tokensToText(ids, vocabulary);
}

std::string ctcPrefixBeamSearch(const std::vector<std::vector<float>>& logProbs,
                                const CtcVocabulary& vocabulary,
                                const ARPALanguageModel* languageModel, int beamWidth, int blankId,
                                float alpha, float beta, int tokenCandidates) {
    // A width of 0 leaves no beam after the first frame and returns an empty string; a candidate
    // count of 0 lets beams take only blanks.
    if (beamWidth < 0 || tokenCandidates < 0) {
        throw std::invalid_argument(
            "CTC beam search needs a beam width and a candidate count of 0 or more");
    }
    if (logProbs.empty() || logProbs.front().empty()) return "";
    // The first frame fixes the vocabulary size; longer frames are cut to it and shorter ones
    // padded below.
    const int vocabularySize = static_cast<int>(logProbs.front().size());

    // Pieces by id, looked up once rather than per candidate and frame.
    static const std::string kNoPiece;
    // Ids with no vocabulary entry point at an empty piece, so they extend the prefix without
    // adding word text.
    std::vector<const std::string*> pieces(static_cast<std::size_t>(vocabularySize), &kNoPiece);
    for (const auto& [id, piece] : vocabulary) {
        if (id >= 0 && id < vocabularySize) pieces[static_cast<std::size_t>(id)] = &piece;
    }

    std::vector<CtcBeam> current(1);
    // The search starts from one empty beam with probability one (log 0) of ending in a blank.
    current[0].pBlank = 0.0f;

    const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(tokenCandidates),
                                                   static_cast<std::size_t>(vocabularySize));
    std::vector<int> candidates;
    std::vector<float> row(static_cast<std::size_t>(vocabularySize));
    std::vector<std::size_t> order;

    for (const auto& frame : logProbs) {
        // Entries missing from a short frame read as -inf.
        const std::size_t available = std::min(frame.size(), row.size());
        std::copy_n(frame.begin(), available, row.begin());
        std::fill(row.begin() + static_cast<std::ptrdiff_t>(available), row.end(), kNegInf);

        // A blank id outside the vocabulary gives blank extensions zero probability.
        const float blank = blankId >= 0 && blankId < vocabularySize
                                ? row[static_cast<std::size_t>(blankId)]
                                : kNegInf;

        // The best ids but the blank, by score, ties in ascending id order.
        candidates.clear();
        if (keep > 0) {
            // Under this ordering the heap's front is the worst candidate kept, so a new id
            // replaces it only when it ranks better; sort_heap then leaves the best first.
            auto better = [&](int a, int b) {
                const float sa = sortKey(row[static_cast<std::size_t>(a)]);
                const float sb = sortKey(row[static_cast<std::size_t>(b)]);
                return sa > sb || (sa == sb && a < b);
            };
            for (int id = 0; id < vocabularySize; ++id) {
                if (id == blankId) continue;
                if (candidates.size() < keep) {
                    candidates.push_back(id);
                    std::push_heap(candidates.begin(), candidates.end(), better);
                } else if (better(id, candidates.front())) {
                    std::pop_heap(candidates.begin(), candidates.end(), better);
                    candidates.back() = id;
                    std::push_heap(candidates.begin(), candidates.end(), better);
                }
            }
            std::sort_heap(candidates.begin(), candidates.end(), better);
        }

        BeamSet next;
        next.reserve(current.size() * (1 + candidates.size()));
        for (const CtcBeam& beam : current) {
            const float total = beam.total();
            // Emitting a blank keeps the prefix and moves all the beam's probability into the
            // ending-in-blank part.
            next.add({beam.prefix, blank + total, kNegInf, beam.lmScore, beam.word, beam.prevWord});
            for (int c : candidates) {
                const float p = row[static_cast<std::size_t>(c)];
                const std::string& piece = *pieces[static_cast<std::size_t>(c)];
                float delta = 0.0f;
                std::string word = beam.word;
                std::optional<std::string> prevWord = beam.prevWord;
                if (languageModel) {
                    // A piece starting a new word closes the one being built: it is scored against
                    // the previous word, weighted by alpha, plus beta per word, and becomes the
                    // new previous word.
                    if (piece.starts_with(kWordMark)) {
                        if (!word.empty()) {
                            delta = alpha * languageModel->score(word, prevWord) + beta;
                            prevWord = std::move(word);
                        }
                        word = piece.substr(kWordMark.size());
                    } else {
                        word += piece;
                    }
                }
                // Repeating the last token collapses into the same prefix when no blank came
                // between, and extends the prefix only from the ending-in-blank part.
                if (c == beam.lastToken()) {
                    next.add({beam.prefix, kNegInf, p + beam.pNonBlank, beam.lmScore, beam.word,
                              beam.prevWord});
                    next.add({extend(beam.prefix, c), kNegInf, p + beam.pBlank,
                              beam.lmScore + delta, std::move(word), std::move(prevWord)});
                } else {
                    next.add({extend(beam.prefix, c), kNegInf, p + total, beam.lmScore + delta,
                              std::move(word), std::move(prevWord)});
                }
            }
        }

        // Keep the best, stable by insertion order among equal scores.
        std::vector<CtcBeam>& merged = next.beams();
        order.resize(merged.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::vector<float> scores(merged.size());
        // NaN scores sort last; the stable sort keeps the earlier beam among equal scores, so
        // results do not depend on the sort's internals.
        for (std::size_t i = 0; i < merged.size(); ++i) scores[i] = sortKey(merged[i].score());
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
        order.resize(std::min(order.size(), static_cast<std::size_t>(beamWidth)));
        std::vector<CtcBeam> kept;
        kept.reserve(order.size());
        for (std::size_t i : order) kept.push_back(std::move(merged[i]));
        current = std::move(kept);
    }

    if (languageModel) {
        // The word still being built at the end is scored too.
        for (CtcBeam& beam : current) {
            if (!beam.word.empty()) {
                // Without this, a hypothesis would go unscored for its last word and be favoured
                // over one whose words were all scored.
                beam.lmScore += alpha * languageModel->score(beam.word, beam.prevWord) + beta;
            }
        }
    }
    const CtcBeam* best = nullptr;
    for (const CtcBeam& beam : current) {
        // Strictly greater, so among equal scores the beam ranked first by the last pruning wins.
        if (!best || sortKey(beam.score()) > sortKey(best->score())) best = &beam;
    }
    if (!best) return "";
    const std::vector<int> ids = tokensOf(best->prefix);
    return tokensToText(ids, vocabulary);
}

std::string ctcPrefixBeamSearch(const platform::ml::MultiArray& logits,
                                const CtcVocabulary& vocabulary,
                                const ARPALanguageModel* languageModel, int beamWidth, int blankId,
                                float alpha, float beta, int tokenCandidates) {
    std::string problem;
    const auto dense = ctc::readFirstBatch(logits, problem);
    requireRows(dense.has_value(), problem);
    return ctcPrefixBeamSearch(rowsOf(*dense), vocabulary, languageModel, beamWidth, blankId, alpha,
                               beta, tokenCandidates);
}

}  // namespace sonaveil
