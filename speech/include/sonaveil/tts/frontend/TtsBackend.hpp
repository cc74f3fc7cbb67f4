#pragma once

namespace sonaveil {

// The synthesis engines a caller can choose between (Magpie is configured on its own).
enum class TtsBackend { pocketTts, dedaduRav, styletts2, supertonic3 };

}  // namespace sonaveil
