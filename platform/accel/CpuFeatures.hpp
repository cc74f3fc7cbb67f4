#pragma once
// What the processor and the system let the vector code use, each read once. One place for the
// checks, so every routine that picks a wide path agrees on when it may.

namespace platform::accel::detail {

// F16C and AVX in the processor, and the wide registers' state saved by the system.
bool hasF16c();
// AVX-512 Foundation on top of the above, with the mask and upper register state saved.
bool hasAvx512();

}  // namespace platform::accel::detail
