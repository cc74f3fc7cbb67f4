// Joining the token lists of neighbouring chunks, and the result of a chunked transcription.
//
// Overlap and match tests work on whole frame numbers: in seconds, f·0.08 + 0.08 and
// (f + 1)·0.08 can differ in the last bit and flip a comparison at a chunk seam.
#include <algorithm>
#include <cmath>

#include "sonaveil/asr/AsrManager.hpp"
#include "sonaveil/asr/ChunkProcessor.hpp"
#include "sonaveil/asr/LongestCommonSubsequence.hpp"
#include "sonaveil/foundation/ASRConstants.hpp"

namespace sonaveil {

namespace {

constexpr double frameSeconds = ASRConstants::secondsPerEncoderFrame;
// 16000 / 1280, exact in binary.
constexpr double framesPerSecond = 12.5;

// The start and end are in seconds, and a token always spans exactly one frame.
ChunkProcessor::IndexedToken indexed(int index, const TimedToken& token) {
    const double start = token.timestamp * frameSeconds;
    return {index, token, start, start + frameSeconds};
}

}  // namespace

// Two tokens match on the same id when their frames differ by strictly less than half the overlap.
// With overlapSeconds_ 2.0 that limit is 12.5 frames, so 12 frames apart matches and 13 does not.
bool ChunkProcessor::tokensMatch(const IndexedToken& a, const IndexedToken& b) const {
    const double toleranceFrames = overlapSeconds_ * 0.5 * framesPerSecond;
    return a.token.token == b.token.token &&
           std::abs(static_cast<double>(a.token.timestamp - b.token.timestamp)) < toleranceFrames;
}

std::vector<TimedToken> ChunkProcessor::mergeChunks(const std::vector<TimedToken>& left,
                                                    const std::vector<TimedToken>& right) const {
    if (left.empty()) return right;
    if (right.empty()) return left;

    // The end of the left list and the start of the right one, in frames.
    const long long leftEnd = static_cast<long long>(left.back().timestamp) + 1;
    const long long rightStart = right.front().timestamp;
    // When the left list's last token ends at or before the right list's first one, the lists are
    // simply concatenated. For example, a last left frame of 99 gives leftEnd 100, and a right
    // start of 100 is not an overlap.
    if (leftEnd <= rightStart) {
        std::vector<TimedToken> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }

    const double overlapFrames = overlapSeconds_ * framesPerSecond;
    std::vector<IndexedToken> leftOverlap;
    // Left tokens whose end falls less than one overlap before the right list's start are
    // candidates for alignment, and their original indices are kept.
    for (std::size_t i = 0; i < left.size(); ++i) {
        const long long end = static_cast<long long>(left[i].timestamp) + 1;
        if (static_cast<double>(end - rightStart) > -overlapFrames)
            leftOverlap.push_back(indexed(static_cast<int>(i), left[i]));
    }
    std::vector<IndexedToken> rightOverlap;
    // Right tokens that start less than one overlap after the left list's end are the right-hand
    // candidates.
    for (std::size_t j = 0; j < right.size(); ++j) {
        if (static_cast<double>(right[j].timestamp - leftEnd) < overlapFrames)
            rightOverlap.push_back(indexed(static_cast<int>(j), right[j]));
    }

    auto midpointMerge = [&] {
        // Left tokens that start before the midpoint, right tokens from it on.
        const long long twiceMid = leftEnd + rightStart;
        std::vector<TimedToken> joined;
        for (const auto& t : left) {
            if (2LL * t.timestamp < twiceMid) joined.push_back(t);
        }
        for (const auto& t : right) {
            if (2LL * t.timestamp >= twiceMid) joined.push_back(t);
        }
        return joined;
    };
    // With fewer than two candidates on either side, no alignment is tried.
    if (leftOverlap.size() < 2 || rightOverlap.size() < 2) return midpointMerge();

    // The longest run of consecutive matches; a later run wins only when strictly longer.
    std::size_t bestA = 0;
    std::size_t bestB = 0;
    std::size_t bestLength = 0;
    // Every pair of starting positions is tried. Because of the strict comparison, ties keep the
    // earliest left start and then the earliest right start.
    for (std::size_t a = 0; a < leftOverlap.size(); ++a) {
        for (std::size_t b = 0; b < rightOverlap.size(); ++b) {
            std::size_t length = 0;
            while (a + length < leftOverlap.size() && b + length < rightOverlap.size() &&
                   tokensMatch(leftOverlap[a + length], rightOverlap[b + length]))
                ++length;
            if (length > bestLength) {
                bestA = a;
                bestB = b;
                bestLength = length;
            }
        }
    }

    std::vector<std::pair<int, int>> pairs;
    // The contiguous run is used when it covers at least half the left candidates, with integer
    // halving, so 5 candidates need a run of 2. Otherwise the longest common subsequence under the
    // same match test is used.
    if (bestLength > 0 && bestLength >= leftOverlap.size() / 2) {
        for (std::size_t k = 0; k < bestLength; ++k)
            pairs.emplace_back(static_cast<int>(bestA + k), static_cast<int>(bestB + k));
    } else {
        const auto matches = longestCommonSubsequence(
            std::span<const IndexedToken>(leftOverlap), std::span<const IndexedToken>(rightOverlap),
            [this](const IndexedToken& a, const IndexedToken& b) { return tokensMatch(a, b); });
        // Each match supplies positions into the two candidate lists, not indices into left and
        // right.
        for (const auto& m : matches) pairs.emplace_back(m.leftStartIndex, m.rightStartIndex);
    }
    // When no token matched, the merge falls back to the midpoint cut.
    if (pairs.empty()) return midpointMerge();
    return mergeUsingMatches(pairs, leftOverlap, rightOverlap, left, right);
}

// The output is built from left tokens before the first match, then each matched token with one
// side's gap, then right tokens after the last match. Left tokens after the last match and right
// tokens before the first are dropped.
std::vector<TimedToken> ChunkProcessor::mergeUsingMatches(
    const std::vector<std::pair<int, int>>& pairs, const std::vector<IndexedToken>& leftOverlap,
    const std::vector<IndexedToken>& rightOverlap, const std::vector<TimedToken>& left,
    const std::vector<TimedToken>& right) const {
    // Each lambda maps a match number to the index of that token in the full left or right list.
    auto leftAt = [&](std::size_t k) {
        return leftOverlap[static_cast<std::size_t>(pairs[k].first)].index;
    };
    auto rightAt = [&](std::size_t k) {
        return rightOverlap[static_cast<std::size_t>(pairs[k].second)].index;
    };
    auto append = [](std::vector<TimedToken>& out, const std::vector<TimedToken>& from, int first,
                     int last) {
        for (int p = first; p < last; ++p) out.push_back(from[static_cast<std::size_t>(p)]);
    };

    std::vector<TimedToken> joined;
    append(joined, left, 0, leftAt(0));
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        // A matched token always comes from the left list.
        joined.push_back(left[static_cast<std::size_t>(leftAt(k))]);
        if (k + 1 == pairs.size()) break;
        // Between two matches, the side that decoded more tokens.
        const int leftGap = std::max(0, leftAt(k + 1) - leftAt(k) - 1);
        const int rightGap = std::max(0, rightAt(k + 1) - rightAt(k) - 1);
        if (rightGap > leftGap) {
            append(joined, right, rightAt(k) + 1, rightAt(k + 1));
        } else {
            append(joined, left, leftAt(k) + 1, leftAt(k + 1));
        }
    }
    append(joined, right, rightAt(pairs.size() - 1) + 1, static_cast<int>(right.size()));
    return joined;
}

ASRResult ChunkProcessor::assemble(const AsrManager& manager,
                                   const std::vector<std::vector<TimedToken>>& lists,
                                   Clock::time_point startTime) const {
    // The lists are folded left to right, each merge joining everything so far with the next
    // chunk.
    std::vector<TimedToken> joined;
    if (!lists.empty()) {
        joined = lists.front();
        for (std::size_t i = 1; i < lists.size(); ++i) joined = mergeChunks(joined, lists[i]);
    }
    if (joined.size() > 1) {
        // A stable sort keeps tokens with equal frames in their merged order.
        std::stable_sort(
            joined.begin(), joined.end(),
            [](const TimedToken& a, const TimedToken& b) { return a.timestamp < b.timestamp; });
    }
    std::vector<int> ids;
    std::vector<int> frames;
    std::vector<float> confidences;
    std::vector<int> durations;
    for (const auto& t : joined) {
        ids.push_back(t.token);
        frames.push_back(t.timestamp);
        confidences.push_back(t.confidence);
        durations.push_back(t.duration);
    }
    const double processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();
    // The audio duration comes from the total sample count divided by the configured sample rate,
    // so 480000 samples at 16000 Hz gives 30.0 s.
    return manager.resultFromTokens(
        ids, frames, confidences, durations,
        static_cast<double>(totalSamples_) / static_cast<double>(manager.config().sampleRate()),
        processingTime);
}

}  // namespace sonaveil
