#pragma once
// SSML inline in synthesis text resolved into plain text plus the pronunciations it gives.
#include <string>
#include <string_view>
#include <vector>

namespace sonaveil {

// A pronunciation given by a phoneme tag, for the word at wordIndex of the resulting text.
struct TtsPhoneticOverride {
    int wordIndex = 0;
    std::vector<std::string> tokens;        // ph split at spaces (one token when it has none)
    std::vector<std::string> scalarTokens;  // every Unicode scalar of ph
    std::string raw;                        // ph as written
    std::string word;                       // the tag's content, blanks trimmed
    bool operator==(const TtsPhoneticOverride&) const = default;
};

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // by word index, stable
};

namespace SSMLProcessor {

// Sub tags become their alias, say-as tags the interpreted words, phoneme tags their content
// (with an override). Text without "<" comes back as it is. Never fails.
SSMLProcessingResult process(std::string_view text);

}  // namespace SSMLProcessor
}  // namespace sonaveil
