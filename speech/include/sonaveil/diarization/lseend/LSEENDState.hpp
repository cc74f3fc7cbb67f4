#pragma once
// The six recurrent state tensors of the LS-EEND model. Each is read as an input and written
// back, in place, as the output of the same name with "_new" appended. The tensors are
// 64-byte aligned with padded rows, so copies between them go through the strided copy.
#include <array>
#include <string_view>

#include "ml/MultiArray.hpp"
#include "sonaveil/diarization/lseend/LSEENDMetadata.hpp"

namespace sonaveil {

struct LSEENDState {
    platform::ml::MultiArray encRetKv;      // [encNLayers, 1, nHeads, headDim, headDim]
    platform::ml::MultiArray encRetScale;   // [encNLayers, 1]
    platform::ml::MultiArray encConvCache;  // [encNLayers, 1, convKernelSize, nUnits]
    platform::ml::MultiArray cnnWindow;     // [1, nUnits, 2 * convDelay]
    platform::ml::MultiArray decRetKv;      // [decNLayers, maxNspks, nHeads, headDim, headDim]
    platform::ml::MultiArray decRetScale;   // [decNLayers, 1]

    static constexpr std::array<std::string_view, 6> inputNames = {
        "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"};
    static constexpr std::array<std::string_view, 6> outputNames = {
        "enc_kv_new",     "enc_scale_new", "enc_conv_cache_new",
        "cnn_window_new", "dec_kv_new",    "dec_scale_new"};

    // A fresh zeroed state of the metadata's shapes (which must have passed validate()).
    explicit LSEENDState(const LSEENDMetadata& metadata);
    LSEENDState(platform::ml::MultiArray encRetKv, platform::ml::MultiArray encRetScale,
                platform::ml::MultiArray encConvCache, platform::ml::MultiArray cnnWindow,
                platform::ml::MultiArray decRetKv, platform::ml::MultiArray decRetScale);

    // The tensors in field order.
    std::array<const platform::ml::MultiArray*, 6> tensors() const {
        return {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale};
    }

    void reset();
    // An independent copy in new aligned tensors.
    LSEENDState copy() const;
    // Copies the values into another state of the same shapes.
    void copy(const LSEENDState& to) const;
};

}  // namespace sonaveil
