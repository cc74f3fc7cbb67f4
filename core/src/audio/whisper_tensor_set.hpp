#pragma once
// The tensors whisper.cpp creates for a model header, with the shape and type it reads each
// one as. The file must hold exactly these.
#include <ggml.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvale/core/audio/whisper_model_file.hpp"

namespace quorvale::core::detail {

struct ExpectedTensor {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    // Sizes in ggml order (fastest first); dimensions past `dims` are 1.
    std::array<std::int64_t, 4> ne{1, 1, 1, 1};
    int dims = 1;
    std::uint64_t bytes = 0;  // the data whisper.cpp reads for it
    // A matrix or convolution weight: stored in the header's weight type (the convolutions in
    // f16 unless the model is all f32), where every other tensor is f32.
    bool weight = false;
};

// Every tensor of a model with this header whose matrices are of `wtype`, in the order
// whisper.cpp creates them. The header must have passed the header check: positive counts
// within their limits, and matrix rows that are whole blocks of `wtype`.
std::vector<ExpectedTensor> whisperTensorSet(const WhisperModelHeader& header, ggml_type wtype);

}  // namespace quorvale::core::detail
