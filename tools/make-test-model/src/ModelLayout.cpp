/*
 * Reads back the binary model layout that the writer below produces and records where each part
 * starts, so tests can find and patch individual fields. The file holds, in order, a mel filter
 * table, a length-prefixed token list, and tensor records that run to the end of the file.
 * readModelLayout walks these parts in that order and stops at the first bound or value that does
 * not check out, returning whatever it has parsed so far. complete is set only when the tensor
 * records end exactly at the end of the file.
 */
#include "test_model/ModelLayout.hpp"

#include <ggml.h>

#include <cstring>

namespace parlowen::testmodel {

// Reads a native-order 32-bit value, or returns 0 when the four bytes would run past the end of
// the buffer.
std::int32_t readI32(std::string_view file, std::size_t offset) {
    std::int32_t v = 0;
    if (offset + 4 <= file.size()) std::memcpy(&v, file.data() + offset, 4);
    return v;
}

// Leaves the buffer untouched when the four bytes would not fit.
void writeI32(std::string& file, std::size_t offset, std::int32_t value) {
    if (offset + 4 <= file.size()) std::memcpy(file.data() + offset, &value, 4);
}

ModelLayout readModelLayout(std::string_view file) {
    ModelLayout layout;
    const std::size_t size = file.size();
    // Compares n against the space left instead of computing at + n, so a huge n cannot wrap
    // around and pass.
    auto fits = [&](std::size_t at, std::uint64_t n) { return at <= size && n <= size - at; };

    if (!fits(layout.melOffset, 8)) return layout;
    const std::int32_t bands = readI32(file, layout.melOffset);
    const std::int32_t bins = readI32(file, layout.melOffset + 4);
    if (bands < 0 || bins < 0) return layout;
    const std::uint64_t melBytes =
        4ull * static_cast<std::uint64_t>(bands) * static_cast<std::uint64_t>(bins);
    if (!fits(layout.melOffset + 8, melBytes)) return layout;
    layout.vocabOffset = layout.melOffset + 8 + melBytes;

    if (!fits(layout.vocabOffset, 4)) return layout;
    const std::int32_t count = readI32(file, layout.vocabOffset);
    std::size_t at = layout.vocabOffset + 4;
    for (std::int32_t i = 0; i < count; ++i) {
        if (!fits(at, 4)) return layout;
        layout.tokenOffsets.push_back(at);
        // A negative length becomes a large unsigned value, which then fails the fits check below.
        const auto length = static_cast<std::uint32_t>(readI32(file, at));
        if (!fits(at + 4, length)) return layout;
        at += 4 + length;
    }
    layout.tensorsOffset = at;

    while (at < size) {
        if (!fits(at, 12)) return layout;
        TensorRecord t;
        t.offset = at;
        t.dims = readI32(file, at);
        const std::int32_t nameLength = readI32(file, at + 4);
        const std::int32_t type = readI32(file, at + 8);
        // Only 1 to 4 dims and types that ggml knows, with a positive block size, are accepted.
        if (t.dims < 1 || t.dims > 4 || nameLength < 0 || type < 0 || type >= GGML_TYPE_COUNT ||
            ggml_blck_size(static_cast<ggml_type>(type)) <= 0) {
            return layout;
        }
        std::uint64_t elements = 1;
        std::int64_t rowLength = 1;
        for (std::int32_t i = 0; i < t.dims; ++i) {
            if (!fits(at + 12, 4ull * static_cast<std::uint64_t>(i + 1))) return layout;
            const std::int32_t n = readI32(file, at + 12 + 4 * static_cast<std::size_t>(i));
            // Stops once the running product is already larger than the file, which keeps the next
            // multiplication from growing without bound.
            if (n < 1 || elements > size) return layout;
            if (i == 0) rowLength = n;
            elements *= static_cast<std::uint64_t>(n);
        }
        const auto ggmlType = static_cast<ggml_type>(type);
        // For quantized types each row must hold whole blocks.
        if (rowLength % ggml_blck_size(ggmlType) != 0) return layout;
        const std::size_t nameAt = at + 12 + 4 * static_cast<std::size_t>(t.dims);
        if (!fits(nameAt, static_cast<std::uint64_t>(nameLength))) return layout;
        t.name.assign(file.data() + nameAt, static_cast<std::size_t>(nameLength));
        t.dataOffset = nameAt + static_cast<std::size_t>(nameLength);
        // Row bytes times row count, e.g. F32 with dims {4, 3}: rowLength 4, 12 elements, 16 bytes
        // per row times 3 rows gives 48 bytes.
        const std::uint64_t bytes =
            ggml_row_size(ggmlType, rowLength) * (elements / static_cast<std::uint64_t>(rowLength));
        if (!fits(t.dataOffset, bytes)) return layout;
        t.end = t.dataOffset + bytes;
        at = t.end;
        layout.tensors.push_back(std::move(t));
    }
    layout.complete = true;
    return layout;
}

}  // namespace parlowen::testmodel
