// Token ids to text, timings and confidence, and the removal of tokens repeated at a seam.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "sonaveil/asr/AsrManager.hpp"
#include "sonaveil/foundation/ASRConstants.hpp"
#include "sonaveil/foundation/StringUtils.hpp"

namespace sonaveil {

namespace {

constexpr double frameSeconds = ASRConstants::secondsPerEncoderFrame;

// Length of the white space (tab or a Unicode space separator, not a line break) at the start of
// text, or 0.
std::size_t leadingSpaceLength(std::string_view text) {
    static constexpr std::string_view spaces[] = {
        " ",      "\t",     "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
        "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
    for (auto s : spaces) {
        if (text.substr(0, s.size()) == s) return s.size();
    }
    return 0;
}

std::size_t trailingSpaceLength(std::string_view text) {
    // Tails of one to three bytes are tried because each listed space is at most three bytes long.
    // A tail counts only when the whole tail is a single listed space.
    for (std::size_t len = 1; len <= std::min<std::size_t>(3, text.size()); ++len) {
        const auto tail = text.substr(text.size() - len);
        if (leadingSpaceLength(tail) == len) return len;
    }
    return 0;
}

// Repeated spaces are removed one at a time from each end until none is left.
std::string trimSpaces(std::string_view text) {
    while (auto n = leadingSpaceLength(text)) text.remove_prefix(n);
    while (auto n = trailingSpaceLength(text)) text.remove_suffix(n);
    return std::string(text);
}

// TDT_EMISSION_DELAY_FRAMES as a decimal integer (optional sign), else 1.
long long emissionDelayFrames() {
    const char* raw = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (!raw) return 1;
    std::string_view text(raw);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const std::size_t digitsAt = !text.empty() && text.front() == '-' ? 1 : 0;
    if (text.size() <= digitsAt || text[digitsAt] < '0' || text[digitsAt] > '9') return 1;
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 1;
    return value;
}

// The caller must keep aStart plus length within a, and bStart plus length within b.
bool sameRange(std::span<const int> a, std::size_t aStart, std::span<const int> b,
               std::size_t bStart, std::size_t length) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(aStart),
                      a.begin() + static_cast<std::ptrdiff_t>(aStart + length),
                      b.begin() + static_cast<std::ptrdiff_t>(bStart));
}

}  // namespace

// Ids missing from the vocabulary are skipped, and with no vocabulary the result is empty.
// Word-boundary markers become spaces before the ends are trimmed.
std::string AsrManager::convertTokensToText(std::span<const int> tokenIds) const {
    if (tokenIds.empty()) return "";
    const auto vocabulary = vocabularySnapshot();
    std::string joined;
    if (vocabulary) {
        for (int id : tokenIds) {
            auto it = vocabulary->find(id);
            if (it != vocabulary->end()) joined += it->second;
        }
    }
    return trimSpaces(StringUtils::wordBoundaryMarkersToSpaces(joined));
}

// If every confidence is present, their mean is clamped to the constant range; {0.9, 0.7} gives
// 0.8 before clamping. A missing or mismatched list gives 0.5, and a NaN mean gives the minimum.
float AsrManager::calculateConfidence(int tokenCount, bool isEmpty,
                                      std::span<const float> tokenConfidences) const {
    if (isEmpty) return ASRConstants::minimumConfidence;
    if (tokenConfidences.empty() || static_cast<int>(tokenConfidences.size()) != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0.0f;
    for (float c : tokenConfidences) sum += c;
    const float mean = sum / static_cast<float>(tokenCount);
    if (std::isnan(mean)) return ASRConstants::minimumConfidence;
    return std::max(std::min(mean, ASRConstants::maximumConfidence),
                    ASRConstants::minimumConfidence);
}

// Timestamps and confidences must match the ids in length, or no timings are made. Missing
// durations are replaced by zeros. Durations shorter than the ids drop the extra tokens, because n
// takes the smaller size.
std::vector<TokenTiming> AsrManager::createTokenTimings(std::span<const int> tokenIds,
                                                        std::span<const int> timestamps,
                                                        std::span<const float> confidences,
                                                        std::span<const int> durations) const {
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() ||
        confidences.size() != tokenIds.size()) {
        return {};
    }
    const bool durationsGiven = !durations.empty();
    const std::vector<int> zeros(durationsGiven ? 0 : tokenIds.size(), 0);
    const std::span<const int> spans = durationsGiven ? durations : std::span<const int>(zeros);

    struct Entry {
        int id;
        int frame;
        float confidence;
        int duration;
    };
    std::vector<Entry> entries;
    const std::size_t n = std::min(tokenIds.size(), spans.size());
    for (std::size_t i = 0; i < n; ++i)
        entries.push_back({tokenIds[i], timestamps[i], confidences[i], spans[i]});
    // A stable sort keeps emission order for tokens on the same frame.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.frame < b.frame; });

    const long long delay = emissionDelayFrames();
    // Frames shifted by the emission delay, never before the recording starts.
    auto shifted = [delay](int frame) {
        const long long s = static_cast<long long>(frame) - delay;
        return static_cast<double>(std::max(0LL, s));
    };
    const auto vocabulary = vocabularySnapshot();
    std::vector<TokenTiming> timings;
    timings.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        // With the default delay of 1, frame 5 starts at 4 frames. Frame 0 clamps to 0.
        const double start = shifted(e.frame) * frameSeconds;
        double end = 0.0;
        // A positive duration sets the end, with at least one frame. Otherwise the end is the next
        // token's start when that is more than a frame away, else one frame. Every end is at least
        // 1 ms after its start.
        if (durationsGiven && e.duration > 0) {
            end = start + std::max(frameSeconds, e.duration * frameSeconds);
        } else if (i + 1 < entries.size()) {
            const double next = shifted(entries[i + 1].frame) * frameSeconds;
            end = next > start + frameSeconds ? next : start + frameSeconds;
        } else {
            end = start + frameSeconds;
        }
        if (end <= start + 0.001) end = start + 0.001;
        // An id missing from the vocabulary is labelled token_ followed by the id.
        std::string text = "token_" + std::to_string(e.id);
        if (vocabulary) {
            auto it = vocabulary->find(e.id);
            if (it != vocabulary->end()) text = it->second;
        }
        timings.push_back(
            {StringUtils::wordBoundaryMarkersToSpaces(text), e.id, start, end, e.confidence});
    }
    return timings;
}

// Three stages run in order. First, a predictor-reset token repeated across the seam is dropped
// once. Second, the longest exact match of previous's suffix to current's prefix, from 2 up to
// maxOverlap, is removed. Third, failing that, a run of length 2 to 15 from previous's last 15
// tokens, found in current at a start below boundarySearchFrames, is removed together with
// everything before it. The count returned covers every removed token.
std::pair<std::vector<int>, int> AsrManager::removeDuplicateTokenSequence(
    std::span<const int> previous, std::vector<int> current, int maxOverlap) const {
    int removed = 0;
    const auto& resetIds = ASRConstants::predictorResetTokenIds;
    if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
        std::find(resetIds.begin(), resetIds.end(), current.front()) != resetIds.end()) {
        current.erase(current.begin());
        removed = 1;
    }

    const std::size_t p = previous.size();
    const std::span<const int> cur(current);
    const std::size_t limit = static_cast<std::size_t>(std::max(maxOverlap, 0));
    const std::size_t a = std::min(p, limit);
    const std::size_t b = std::min(cur.size(), limit);
    if (a >= 2 && b >= 2) {
        // For example, previous ending 7, 8, 9 and current 8, 9, 4 match at k = 2, leaving 4 with
        // 2 removed.
        for (std::size_t k = std::min(a, b); k >= 2; --k) {
            if (sameRange(previous, p - k, cur, 0, k)) {
                logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(k));
                current.erase(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(k));
                return {std::move(current), removed + static_cast<int>(k)};
            }
        }
    }

    const std::size_t maxLength = std::min<std::size_t>(p, 15);
    const auto boundarySearch =
        static_cast<std::size_t>(std::max(config_.tdtConfig().boundarySearchFrames, 0));
    if (p <= 1 || cur.size() <= 1) return {std::move(current), removed};
    const std::size_t L = std::min(cur.size(), maxLength);
    if (L <= 1) return {std::move(current), removed};
    for (std::size_t k = L; k >= 2; --k) {
        const std::size_t firstJ = p > maxLength ? p - maxLength : 0;
        for (std::size_t j = firstJ; j + k <= p; ++j) {
            // A boundarySearchFrames of 0 makes this range empty, so the third stage never
            // matches.
            const std::size_t pEnd = std::min(cur.size() - k + 1, boundarySearch);
            for (std::size_t q = 0; q < pEnd; ++q) {
                if (sameRange(cur, q, previous, j, k)) {
                    logger_.debug("Found duplicate sequence length=" + std::to_string(k) +
                                  " at currStart=" + std::to_string(q) +
                                  " (boundarySearch=" + std::to_string(boundarySearch) + ")");
                    current.erase(current.begin(),
                                  current.begin() + static_cast<std::ptrdiff_t>(q + k));
                    return {std::move(current), removed + static_cast<int>(q + k)};
                }
            }
        }
    }
    return {std::move(current), removed};
}

}  // namespace sonaveil
