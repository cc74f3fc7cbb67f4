#pragma once
// The recognition languages offered besides automatic detection, German and English.
#include <string>
#include <vector>

namespace parlowen {

struct WhisperLanguage {
    std::string code;  // the Whisper language code, also the entry's identity
    std::string name;  // English name
};

// The fixed list, sorted by English name, without German and English; built once.
const std::vector<WhisperLanguage>& whisperLanguages();

}  // namespace parlowen
