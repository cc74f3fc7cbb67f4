#pragma once
// The system's random source (getrandom, /dev/urandom on kernels without it): identifiers,
// unseeded clustering and the synthesis engines' seeds draw from it.
#include <cstddef>
#include <cstdint>

namespace sonaveil {

// Fills `size` bytes. Throws std::system_error when the source cannot be read.
void fillSystemRandom(std::uint8_t* out, std::size_t size);

// Fills `size` bytes from blocks fetched per thread (the source of Uuid): for callers that
// draw many small amounts, such as noise for synthesis. Throws as above.
void systemRandomBytes(std::uint8_t* out, std::size_t size);

// A fresh 64-bit seed from the system's random source (throws as above).
std::uint64_t systemRandomSeed();

}  // namespace sonaveil
