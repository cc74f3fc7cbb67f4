// The StyleTTS2 front end over any text: word splitting, lexicon keys, the phonemizer (with a
// small lexicon and a G2P stand-in that answers, gives nothing or fails by word) and the text
// cleaner. Phonemizing may only fail with phonemizationFailed; every id the cleaner gives is a
// symbol of the table, and a padded encoding starts with the padding id.
#include <cstddef>
#include <cstdint>

#include "SpeechFuzzSupport.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Constants.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Phonemizer.hpp"

using namespace sonaveil;

namespace {

const StyleTTS2Phonemizer& phonemizer() {
    static const StyleTTS2Phonemizer instance(
        {{"hello", {"h", "\u0259", "l", "O"}}, {"empty", {}}},
        {{"Hello", {"h", "\u025B", "l", "O"}}},
        [](std::string_view word) -> std::optional<std::vector<std::string>> {
            if (word.empty()) return std::nullopt;
            switch (static_cast<unsigned char>(word.front()) % 3) {
                case 0: return std::vector<std::string>{std::string(word), "A"};
                case 1: return std::nullopt;
                default: throw std::runtime_error("no answer");
            }
        });
    return instance;
}

void checkIds(const std::vector<std::int32_t>& ids) {
    for (const std::int32_t id : ids) {
        if (id < 0 || id >= static_cast<std::int32_t>(StyleTTS2TextCleaner::symbolCount))
            fuzz::fail("an id outside the symbol table");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quietSystemLog();
    const std::string_view text = fuzz::asText(data, size);
    try {
        for (const std::string& token : StyleTTS2Phonemizer::splitWords(text)) {
            if (token.empty()) fuzz::fail("an empty word");
            (void)StyleTTS2Phonemizer::normalizedKey(token);
        }
        const auto raw = StyleTTS2TextCleaner::encode(text, true);
        if (raw.empty() || raw.front() != 0) fuzz::fail("a padded encoding without the padding id");
        checkIds(raw);
        try {
            checkIds(StyleTTS2TextCleaner::encode(phonemizer().phonemize(text), false));
        } catch (const StyleTTS2Error& e) {
            if (e.kind() != StyleTTS2Error::Kind::phonemizationFailed) throw;
        }
    } catch (...) {
        fuzz::unexpected("StyleTTS2 front end");
    }
    return 0;
}
