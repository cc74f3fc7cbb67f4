#pragma once

// Where the fields of a ggml Whisper model file lie, so tests and the fuzzer can change one of
// them. Reading is lenient: it stops at the first part that does not fit the file and reports
// what it found up to there.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parlowen::testmodel {

struct TensorRecord {
    std::size_t offset = 0;  // n_dims, name length, type, sizes, name, data
    std::int32_t dims = 0;
    std::size_t dataOffset = 0;  // past the name
    std::size_t end = 0;         // past the data, as its type and sizes give it
    std::string name;
};

struct ModelLayout {
    // Byte offsets of the twelve header words: 0 the magic, 1 n_vocab ... 11 ftype.
    static constexpr std::size_t headerField(int index) {
        return 4 * static_cast<std::size_t>(index);
    }
    static constexpr std::size_t kHeaderBytes = 48;

    std::size_t melOffset = kHeaderBytes;   // band count, bin count, then the filters
    std::size_t vocabOffset = 0;            // the token count
    std::vector<std::size_t> tokenOffsets;  // each token's length field
    std::size_t tensorsOffset = 0;
    std::vector<TensorRecord> tensors;
    bool complete = false;  // everything parsed up to the file's end
};

ModelLayout readModelLayout(std::string_view file);

// Little-endian 32-bit fields in place.
std::int32_t readI32(std::string_view file, std::size_t offset);
void writeI32(std::string& file, std::size_t offset, std::int32_t value);

}  // namespace parlowen::testmodel
