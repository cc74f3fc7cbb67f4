/*
 * Lists the three chunk sizes and maps each to its fixed constants, held as function-local statics
 * so the returned references stay valid for the program's life.
 */
#include "sonaveil/streaming/StreamingChunkSize.hpp"

namespace sonaveil {

const std::array<StreamingChunkSize, 3>& allStreamingChunkSizes() {
    static const std::array<StreamingChunkSize, 3> all = {
        StreamingChunkSize::ms160, StreamingChunkSize::ms320, StreamingChunkSize::ms1280};
    return all;
}

const StreamingChunkConstants& constants(StreamingChunkSize size) noexcept {
    static const StreamingChunkConstants ms160{2560, 160, 1280, 2, 17, 16, "160ms"};
    // The 320 ms export takes 630 ms windows.
    static const StreamingChunkConstants ms320{10080, 630, 5120, 4, 64, 9, "320ms"};
    static const StreamingChunkConstants ms1280{20480, 1280, 20480, 16, 129, 16, "1280ms"};
    switch (size) {
        case StreamingChunkSize::ms320:
            return ms320;
        case StreamingChunkSize::ms1280:
            return ms1280;
        case StreamingChunkSize::ms160:
            break;
    }
    // ms160, and any value outside the enum, falls through to the 160 ms constants.
    return ms160;
}

}  // namespace sonaveil
