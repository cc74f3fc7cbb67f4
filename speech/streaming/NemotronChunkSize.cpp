/*
 * Maps each chunk-size enumerator to its raw value, model subdirectory name and download
 * repository.
 */
#include "sonaveil/streaming/NemotronChunkSize.hpp"

namespace sonaveil {

const std::array<NemotronChunkSize, 4>& allNemotronChunkSizes() {
    // Listed from largest to smallest chunk; the raw-value lookup scans in this order.
    static const std::array<NemotronChunkSize, 4> all = {
        NemotronChunkSize::ms1120, NemotronChunkSize::ms560, NemotronChunkSize::ms160,
        NemotronChunkSize::ms80};
    return all;
}

// A raw value that matches no size gives nullopt.
std::optional<NemotronChunkSize> nemotronChunkSizeFromRawValue(int raw) noexcept {
    for (const NemotronChunkSize size : allNemotronChunkSizes()) {
        if (toRawValue(size) == raw) return size;
    }
    return std::nullopt;
}

std::string subdirectory(NemotronChunkSize size) {
    // For example, a raw value of 560 gives nemotron_coreml_560ms.
    return "nemotron_coreml_" + std::to_string(toRawValue(size)) + "ms";
}

Repo repo(NemotronChunkSize size) noexcept {
    switch (size) {
        case NemotronChunkSize::ms560:
            return Repo::nemotronStreaming560;
        case NemotronChunkSize::ms160:
            return Repo::nemotronStreaming160;
        case NemotronChunkSize::ms80:
            return Repo::nemotronStreaming80;
        case NemotronChunkSize::ms1120:
            // ms1120, and any value outside the enumerators, reach the return after the switch.
            break;
    }
    return Repo::nemotronStreaming1120;
}

}  // namespace sonaveil
