#include "sonaveil/streaming/SlidingWindowBuffer.hpp"

#include <algorithm>

namespace sonaveil {

SlidingWindowBuffer::SlidingWindowBuffer(const SlidingWindowAsrConfig& config)
    : chunk_(config.chunkSamples()),
      left_(config.leftContextSamples()),
      right_(config.rightContextSamples()) {
    config.validate();
}

SlidingWindow SlidingWindowBuffer::cut(std::int64_t windowStart, std::int64_t windowEnd,
                                       bool isLast) {
    const std::int64_t from = std::max<std::int64_t>(0, windowStart - bufferStartIndex_);
    const std::int64_t to = windowEnd - bufferStartIndex_;
    SlidingWindow window;
    window.start = windowStart;
    window.centerStart = nextWindowCenterStart_;
    window.isLast = isLast;
    if (to > from) {
        window.samples = std::move(spare_);
        window.samples.assign(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
    }
    return window;
}

void SlidingWindowBuffer::discardBefore(std::int64_t keep) {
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
    const std::int64_t windowEnd = nextWindowCenterStart_ + chunk_ + right_;
    if (totalSamples() < windowEnd) return std::nullopt;
    const std::int64_t windowStart = std::max<std::int64_t>(0, nextWindowCenterStart_ - left_);
    auto window = cut(windowStart, windowEnd, false);
    if (window.samples.empty()) return std::nullopt;
    nextWindowCenterStart_ += chunk_;
    discardBefore(std::max<std::int64_t>(0, nextWindowCenterStart_ - left_));
    return window;
}

std::vector<SlidingWindow> SlidingWindowBuffer::append(std::span<const float> samples) {
    push(samples);
    std::vector<SlidingWindow> windows;
    while (auto window = nextWindow()) windows.push_back(std::move(*window));
    return windows;
}

std::optional<SlidingWindow> SlidingWindowBuffer::drainNext() {
    const std::int64_t total = totalSamples();
    if (nextWindowCenterStart_ >= total) return std::nullopt;
    const std::int64_t centreLength = std::min(total - nextWindowCenterStart_, chunk_);
    const std::int64_t windowStart = std::max<std::int64_t>(0, nextWindowCenterStart_ - left_);
    const std::int64_t windowEnd = nextWindowCenterStart_ + centreLength;
    auto window = cut(windowStart, windowEnd, windowEnd >= total);
    if (window.samples.empty()) return std::nullopt;
    nextWindowCenterStart_ += centreLength;
    discardBefore(std::max<std::int64_t>(0, nextWindowCenterStart_ - left_));
    return window;
}

void SlidingWindowBuffer::reset() {
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
}

}  // namespace sonaveil
