#pragma once
// Weight files too large to build in memory, written as a stream: the file header and the
// record of its one blob (data at offset 128), then the data.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace bench {

inline void putSingleBlobHeader(std::ofstream& out, std::uint32_t blobType, std::uint64_t size,
                                std::uint64_t paddingBits = 0) {
    unsigned char header[64] = {};
    const std::uint32_t count = 1;
    const std::uint32_t version = 2;
    std::memcpy(header, &count, 4);
    std::memcpy(header + 4, &version, 4);
    out.write(reinterpret_cast<const char*>(header), 64);
    unsigned char record[64] = {};
    const std::uint32_t sentinel = 0xDEADBEEF;
    const std::uint64_t dataOffset = 128;
    std::memcpy(record, &sentinel, 4);
    std::memcpy(record + 4, &blobType, 4);
    std::memcpy(record + 8, &size, 8);
    std::memcpy(record + 16, &dataOffset, 8);
    std::memcpy(record + 24, &paddingBits, 8);
    out.write(reinterpret_cast<const char*>(record), 64);
}

// `count` fp16 values cycling through 1024 values from 1.0 up.
inline void putFp16Ramp(std::ofstream& out, std::int64_t count) {
    std::vector<std::uint16_t> chunk(1 << 20);
    for (std::int64_t k = 0; k < count; k += 1 << 20) {
        const auto n = std::min<std::int64_t>(1 << 20, count - k);
        for (std::int64_t j = 0; j < n; ++j) {
            chunk[j] = static_cast<std::uint16_t>(0x3C00 + (k + j) % 1024);
        }
        out.write(reinterpret_cast<const char*>(chunk.data()), n * 2);
    }
}

}  // namespace bench
