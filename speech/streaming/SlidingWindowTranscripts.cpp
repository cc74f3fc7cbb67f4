/*
 * Keeps a transcript as a confirmed part plus a volatile part. Each window's text replaces the
 * volatile part; when isConfirmed accepts the window, the previous volatile text is first appended
 * to the confirmed part.
 */
#include "sonaveil/streaming/SlidingWindowTranscripts.hpp"

namespace sonaveil {

namespace {

std::string joinNonEmpty(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    std::string joined;
    joined.reserve(first.size() + 1 + second.size());
    joined.append(first).append(1, ' ').append(second);
    return joined;
}

}  // namespace

bool SlidingWindowTranscripts::apply(const std::string& windowText, double confidence,
                                     double heardSeconds) {
    const bool confirmed = isConfirmed(confidence, heardSeconds);
    // The text promoted is the previous window's, not windowText, which only becomes volatile.
    if (confirmed && !volatile_.empty()) confirmed_ = joinNonEmpty(confirmed_, volatile_);
    volatile_ = windowText;
    return confirmed;
}

void SlidingWindowTranscripts::reset() {
    confirmed_.clear();
    volatile_.clear();
}

std::string SlidingWindowTranscripts::joined() const { return joinNonEmpty(confirmed_, volatile_); }

}  // namespace sonaveil
