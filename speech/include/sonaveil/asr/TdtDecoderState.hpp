#pragma once
// The prediction network's state, carried from one decode call to the next when a caller
// passes the same state again. Copies share the arrays.
#include <optional>

#include "ml/FeatureProvider.hpp"
#include "ml/MultiArray.hpp"

namespace sonaveil {

struct TdtDecoderState {
    // Zeroed [decoderLayers, 1, 640] float32 arrays. Throws ASRError (processingFailed, "Failed
    // to allocate decoder state: ...") when they cannot be made, and for more than 64 layers
    // without asking for the memory.
    explicit TdtDecoderState(int decoderLayers = 2);

    // Back to the fresh condition, keeping the same arrays.
    void reset();
    // Takes "h_out" and "c_out" of a decoder prediction; a missing output keeps the old array.
    void update(const platform::ml::FeatureProvider& decoderOutput);

    platform::ml::MultiArray hiddenState;
    platform::ml::MultiArray cellState;
    std::optional<int> lastToken;
    std::optional<platform::ml::MultiArray> predictorOutput;
    std::optional<int> timeJump;
};

}  // namespace sonaveil
