#pragma once
// Where the parts of a checked model file lie: what the check learned beyond the header, for
// reading the file differently from how it is stored.
#include <cstdint>
#include <vector>

#include "quorvale/core/audio/whisper_model_file.hpp"

namespace quorvale::core::detail {

struct TensorPlacement {
    std::uint64_t offset = 0;      // the record's first byte: n_dims, name length, type...
    std::uint64_t dataOffset = 0;  // past the name
    std::uint64_t dataBytes = 0;
    bool weight = false;  // a matrix or convolution weight, as ExpectedTensor::weight
};

struct WhisperModelLayout {
    WhisperModelHeader header;
    std::uint64_t fileSize = 0;
    std::uint64_t tensorsOffset = 0;       // the first tensor record
    std::vector<TensorPlacement> tensors;  // in file order
};

// check_whisper_model_file of the regular file open on `fd`, whose size is `size`, with the
// places of the tensor records. Throws as it does.
WhisperModelLayout checkWhisperModelLayout(int fd, std::uint64_t size);

}  // namespace quorvale::core::detail
