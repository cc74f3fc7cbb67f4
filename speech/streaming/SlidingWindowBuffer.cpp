/*
 * Cuts a growing sample stream into overlapping windows, each with a centre of chunk_ samples, up
 * to left_ samples of earlier context and right_ samples of later context. push stores samples,
 * and bufferStartIndex_ records the absolute stream position of the first stored sample. peek
 * builds a view of the next window over the stored samples. take copies that view out and calls
 * consume, which advances the next centre and drops samples no later window can reach. append
 * yields every window whose right context has arrived; drainNext then releases the rest without
 * right context, and the final one is flagged isLast.
 */
#include "sonaveil/streaming/SlidingWindowBuffer.hpp"

#include <algorithm>

namespace sonaveil {

SlidingWindowBuffer::SlidingWindowBuffer(const SlidingWindowAsrConfig& config)
    : chunk_(config.chunkSamples()),
      left_(config.leftContextSamples()),
      right_(config.rightContextSamples()) {
    config.validate();
}

SlidingWindow SlidingWindowBuffer::take(const SlidingWindowView& view) {
    SlidingWindow window;
    window.start = view.start;
    window.centerStart = view.centerStart;
    window.isLast = view.isLast;
    // The view points into sampleBuffer_, which consume may erase, so the samples are copied
    // before consume runs.
    window.samples.assign(view.samples.begin(), view.samples.end());
    consume(view);
    return window;
}

void SlidingWindowBuffer::discardBefore(std::int64_t keep) {
    // A keep at or before bufferStartIndex_, or past the stored end, drops nothing.
    const std::int64_t drop = keep - bufferStartIndex_;
    if (drop > 0 && drop <= static_cast<std::int64_t>(sampleBuffer_.size())) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
}

void SlidingWindowBuffer::push(std::span<const float> samples) {
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
}

std::optional<SlidingWindow> SlidingWindowBuffer::nextWindow() {
    const auto view = peek(false);
    if (!view) return std::nullopt;
    return take(*view);
}

std::vector<SlidingWindow> SlidingWindowBuffer::append(std::span<const float> samples) {
    push(samples);
    std::vector<SlidingWindow> windows;
    while (auto window = nextWindow()) windows.push_back(std::move(*window));
    return windows;
}

std::optional<SlidingWindow> SlidingWindowBuffer::drainNext() {
    const auto view = peek(true);
    if (!view) return std::nullopt;
    return take(*view);
}

std::optional<SlidingWindowView> SlidingWindowBuffer::peek(bool draining) const {
    const std::int64_t total = totalSamples();
    // Outside draining, a window waits for its full right context: with chunk 100, right 20 and
    // centre 200, it needs 320 samples.
    std::int64_t windowEnd = nextWindowCenterStart_ + chunk_ + right_;
    std::int64_t centreLength = chunk_;
    bool isLast = false;
    if (draining) {
        // The rest no longer waits for right context.
        if (nextWindowCenterStart_ >= total) return std::nullopt;
        centreLength = std::min(total - nextWindowCenterStart_, chunk_);
        windowEnd = nextWindowCenterStart_ + centreLength;
        isLast = windowEnd >= total;
    } else if (total < windowEnd) {
        return std::nullopt;
    }
    // Left context is clamped at the stream start, so the window centred at 0 has none; with left
    // 50 and centre 200 the window starts at 150.
    const std::int64_t windowStart = std::max<std::int64_t>(0, nextWindowCenterStart_ - left_);
    const std::int64_t from = std::max<std::int64_t>(0, windowStart - bufferStartIndex_);
    const std::int64_t to = windowEnd - bufferStartIndex_;
    if (to <= from) return std::nullopt;
    return SlidingWindowView{
        std::span<const float>(sampleBuffer_)
            .subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)),
        windowStart, nextWindowCenterStart_, isLast, nextWindowCenterStart_ + centreLength};
}

void SlidingWindowBuffer::consume(const SlidingWindowView& window) {
    nextWindowCenterStart_ = window.nextCenterStart;
    // Only samples before the next window's start are dropped, so that window still finds its left
    // context.
    discardBefore(std::max<std::int64_t>(0, nextWindowCenterStart_ - left_));
}

void SlidingWindowBuffer::reset() {
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
}

}  // namespace sonaveil
