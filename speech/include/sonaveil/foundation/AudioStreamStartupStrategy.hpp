#pragma once

namespace sonaveil {

// How the first chunks of a stream are formed.
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

}  // namespace sonaveil
