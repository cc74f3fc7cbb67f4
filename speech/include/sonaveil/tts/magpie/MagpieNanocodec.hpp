#pragma once
// The nanocodec decoder: code rows (one per codebook, one code per frame) become 22,050 Hz
// samples, samplesPerFrame per frame, through the codec model run over fixed windows of tIn
// frames. Windows shorter than 256 frames repeat 16 frames of left context from the previous one.
#include <cstdint>
#include <memory>
#include <vector>

#include "ml/Model.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

class MagpieNanocodec {
  public:
    // A declared window above this many frames counts as unusable: one decode would allocate
    // its window's input and output at that size.
    static constexpr std::int64_t maxInputFrames = 4096;

    // Throws std::invalid_argument without a model or with a count below 1.
    MagpieNanocodec(std::shared_ptr<const platform::ml::Model> model, std::int64_t numCodebooks,
                    std::int64_t samplesPerFrame);

    // T × samplesPerFrame samples for rows of T codes (T = the first row's length). Throws
    // std::invalid_argument when the row count is not numCodebooks or a row is shorter than the
    // first; MagpieError::inferenceFailed ("nanocodec") when the model gives no "audio"; the
    // model's own errors as they come.
    std::vector<float> decode(const std::vector<std::vector<std::int32_t>>& codes) const;

    // Dimension 2 of the "tokens" input's declared shape when it is 1 to maxInputFrames, else
    // defaultFrames (with a warning when a declared value is unusable).
    static std::int64_t detectInputFrames(const platform::ml::Model& model,
                                          std::int64_t defaultFrames);

    std::int64_t numCodebooks() const noexcept { return numCodebooks_; }
    std::int64_t tIn() const noexcept { return tIn_; }
    std::int64_t stride() const noexcept { return stride_; }
    std::int64_t samplesPerFrame() const noexcept { return samplesPerFrame_; }

  private:
    std::shared_ptr<const platform::ml::Model> model_;
    std::int64_t numCodebooks_;
    std::int64_t tIn_;
    std::int64_t stride_;
    std::int64_t samplesPerFrame_;
};

}  // namespace sonaveil
