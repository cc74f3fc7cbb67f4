/*
 * Summarises the probe tokens of three chunk plans and picks one of them. from counts each plan's
 * tokens and mean confidence, and takes the token-count ratios of B and C to A. It also measures
 * how many of A's tokens plan C reproduces at the same chunk index. choose turns those figures
 * into a plan with fixed thresholds, and report formats them and the choice as a single log line.
 */
#include "sonaveil/asr/DualDecodeStatistics.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace sonaveil {

namespace {

struct Totals {
    int count = 0;
    float confidenceSum = 0.0f;
};

Totals totalsOf(const std::vector<DualDecodeStatistics::ChunkTokens>& chunks) {
    Totals t;
    for (const auto& chunk : chunks) {
        for (const auto& token : chunk) {
            ++t.count;
            t.confidenceSum += token.confidence;
        }
    }
    return t;
}

// A plan with no tokens gets minus infinity, so it never compares as more confident than a plan
// that has tokens.
float meanOf(const Totals& t) {
    return t.count >= 1 ? t.confidenceSum / static_cast<float>(t.count)
                        : -std::numeric_limits<float>::infinity();
}

// Shortest round-trip form with at least one digit after the point; "-inf" for minus infinity.
std::string decimal(float value) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    // If the conversion fails, the text is empty.
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // Integral output such as "1" becomes "1.0".
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

DualDecodeStatistics DualDecodeStatistics::from(const std::vector<ChunkTokens>& a,
                                                const std::vector<ChunkTokens>& b,
                                                const std::vector<ChunkTokens>& c,
                                                int toleranceFrames) {
    const Totals ta = totalsOf(a);
    const Totals tb = totalsOf(b);
    const Totals tc = totalsOf(c);
    DualDecodeStatistics s;
    s.countA = ta.count;
    s.countB = tb.count;
    s.countC = tc.count;
    s.meanA = meanOf(ta);
    s.meanB = meanOf(tb);
    s.meanC = meanOf(tc);
    // Without any A tokens, the ratios and the agreement are left at their defaults.
    if (ta.count < 1) return s;

    s.ratioBA = static_cast<float>(tb.count) / static_cast<float>(ta.count);
    s.ratioCA = static_cast<float>(tc.count) / static_cast<float>(ta.count);
    int agreed = 0;
    // An A token counts once when C's chunk at the same index holds the same id within the
    // tolerance. With a tolerance of 12, frames 40 and 52 agree, while 40 and 53 do not.
    for (std::size_t j = 0; j < a.size(); ++j) {
        const ChunkTokens* partner = j < c.size() ? &c[j] : nullptr;
        for (const auto& token : a[j]) {
            if (!partner) continue;
            for (const auto& other : *partner) {
                if (other.token == token.token &&
                    std::abs(other.timestamp - token.timestamp) <= toleranceFrames) {
                    ++agreed;
                    break;
                }
            }
        }
    }
    s.agreementC = static_cast<float>(agreed) / static_cast<float>(ta.count);
    return s;
}

DualDecodeStatistics::Plan DualDecodeStatistics::choose() const {
    // Thresholds in single precision, like the ratios they are compared with.
    if (countA >= 1 && ratioCA >= 1.15f && agreementC >= 0.75f && meanC <= meanA + 0.03f &&
        meanC >= meanA - 0.03f)
        return Plan::c;
    if (countA >= 1 && ratioBA < 0.6f) return Plan::a;
    // B wins only when its count ratio lies in [0.6, 0.9] and it is more confident by more than
    // 0.001. For example, 80 against 100 tokens at 0.85 against 0.80 gives B.
    if (ratioBA > 0.9f || meanB <= meanA + 0.001f) return Plan::a;
    return Plan::b;
}

std::string DualDecodeStatistics::report(Plan chosen) const {
    const char letter = chosen == Plan::a ? 'A' : chosen == Plan::b ? 'B' : 'C';
    return "[dual-decode probe] A=(n=" + std::to_string(countA) + ", conf=" + decimal(meanA) +
           ") B=(n=" + std::to_string(countB) + ", conf=" + decimal(meanB) +
           ") C=(n=" + std::to_string(countC) + ", conf=" + decimal(meanC) +
           ") B/A=" + decimal(ratioBA) + " C/A=" + decimal(ratioCA) +
           " C-agree=" + decimal(agreementC) + " -> " + letter;
}

}  // namespace sonaveil
