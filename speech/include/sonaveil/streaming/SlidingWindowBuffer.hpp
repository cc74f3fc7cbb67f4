#pragma once
// Cuts a growing 16 kHz sample stream into overlapping windows (left context, centre, right
// context) and keeps only the audio a later window still needs.
#include "sonaveil/streaming/SlidingWindowAsrConfig.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonaveil {

struct SlidingWindow {
    std::vector<float> samples;
    // Sample index of the window's first sample since the stream began.
    std::int64_t start = 0;
    // Sample index where the window's centre starts; the samples before it are left context.
    std::int64_t centerStart = 0;
    bool isLast = false;
};

// The next window read in place: its samples stay in the buffer and are valid until the buffer
// next changes.
struct SlidingWindowView {
    std::span<const float> samples;
    std::int64_t start = 0;
    std::int64_t centerStart = 0;
    bool isLast = false;
    // Where the following window's centre starts.
    std::int64_t nextCenterStart = 0;
};

class SlidingWindowBuffer {
  public:
    explicit SlidingWindowBuffer(const SlidingWindowAsrConfig& config);

    // Appends samples and returns every window whose centre and right context are now there.
    std::vector<SlidingWindow> append(std::span<const float> samples);
    // Appends samples without cutting any window.
    void push(std::span<const float> samples);
    // Cuts the next window whose centre and right context are there, or returns nothing.
    std::optional<SlidingWindow> nextWindow();
    // Returns the next window of the remaining audio without waiting for right context, or
    // nothing once every sample has been windowed.
    std::optional<SlidingWindow> drainNext();
    // The window nextWindow() (or, with `draining`, drainNext()) would cut, read in place; the
    // buffer moves on only with consume().
    std::optional<SlidingWindowView> peek(bool draining) const;
    // Moves past a window peek() returned, with no change to the buffer in between.
    void consume(const SlidingWindowView& window);
    // Starts the stream again at sample index 0.
    void reset();

    // Samples received since the stream began (or the last reset).
    std::int64_t totalSamples() const {
        return bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
    }
    std::int64_t bufferStartIndex() const { return bufferStartIndex_; }
    std::size_t bufferedSamples() const { return sampleBuffer_.size(); }

  private:
    SlidingWindow take(const SlidingWindowView& view);
    void discardBefore(std::int64_t keep);

    std::int64_t chunk_;
    std::int64_t left_;
    std::int64_t right_;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
};

}  // namespace sonaveil
