#pragma once
// Bytes from the system's random source, fetched from the kernel in blocks per thread (the
// source of Uuid). Throws std::system_error when the source cannot be read.
#include <cstddef>
#include <cstdint>

namespace sonaveil {

void systemRandomBytes(std::uint8_t* out, std::size_t size);

}  // namespace sonaveil
