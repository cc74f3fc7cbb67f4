#pragma once

#include <cstdint>

namespace sonaveil {

// One entry of a chunk start plan: the chunk's first sample, and whether it is read with a
// warm-up prefix taken from the audio before that sample.
struct ChunkStartDecision {
    std::int64_t start = 0;
    bool useWarmupPrefix = false;

    bool operator==(const ChunkStartDecision&) const = default;
};

}  // namespace sonaveil
