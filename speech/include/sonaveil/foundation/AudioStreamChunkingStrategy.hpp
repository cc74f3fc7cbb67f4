#pragma once

namespace sonaveil {

// useFixedSkip: every hop in order; useMostRecent: only the newest audio.
enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };

}  // namespace sonaveil
