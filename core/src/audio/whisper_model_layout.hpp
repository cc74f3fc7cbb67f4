#pragma once
// Where the parts of a checked model file lie: what the check learned beyond the header, for
// reading the file differently from how it is stored.
#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorvale/core/audio/whisper_model_file.hpp"

namespace quorvale::core::detail {

struct TensorPlacement {
    std::uint64_t offset = 0;      // the record's first byte: n_dims, name length, type...
    std::uint64_t dataOffset = 0;  // past the name
    std::uint64_t dataBytes = 0;
    bool weight = false;  // a matrix or convolution weight, as ExpectedTensor::weight
    std::string name;
    ggml_type type = GGML_TYPE_F32;
};

struct WhisperModelLayout {
    WhisperModelHeader header;
    std::uint64_t fileSize = 0;
    std::uint64_t melFiltersOffset = 0;  // the filter values, past their two counts
    std::uint64_t melFiltersBytes = 0;
    std::uint64_t tensorsOffset = 0;       // the first tensor record
    std::vector<TensorPlacement> tensors;  // in file order
};

// The layout of the regular file open on `fd`, whose size is `size`: everything
// check_whisper_model_file checks but the stored values, with the places of the parts. Reads
// no weights. Throws as check_whisper_model_file does.
WhisperModelLayout checkWhisperModelLayout(int fd, std::uint64_t size);

// The rest of the check, one pass over the stored values of a file of that layout: the mel
// filters and every tensor must hold finite numbers, and the matrices of an all-f32 model,
// which are loaded as f16, numbers within the f16 range. Throws WhisperModelFileError naming
// the part.
void checkWhisperModelValues(int fd, const WhisperModelLayout& layout);

// Both: what check_whisper_model_file runs.
WhisperModelLayout checkWhisperModel(int fd, std::uint64_t size);

}  // namespace quorvale::core::detail
