#pragma once

#include "sonaveil/asr/ASRConfig.hpp"

namespace sonaveil {

// The settings of the v2 and 110M model sets: their blank token is 1024. They are decoded by
// TdtDecoderV3 built from this configuration.
struct TdtDecoderV2 {
    static constexpr int blankId = 1024;

    explicit TdtDecoderV2(const ASRConfig& configuration);

    ASRConfig config;
};

}  // namespace sonaveil
