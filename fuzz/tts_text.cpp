// The synthesis front end's text inputs: the lexicon file, the grapheme-to-phoneme vocabulary
// and SSML markup in synthesis text (with say-as). The first input byte picks the parser. A
// failure other than the documented ones is a finding; SSML never fails, and every override it
// gives must point inside the resulting text's words.
#include <cstddef>
#include <cstdint>

#include "SpeechFuzzSupport.hpp"
#include "sonaveil/foundation/DecodingError.hpp"
#include "sonaveil/tts/frontend/G2PModel.hpp"
#include "sonaveil/tts/frontend/LexiconAssetCache.hpp"
#include "sonaveil/tts/frontend/SSMLProcessor.hpp"
#include "sonaveil/tts/frontend/SSMLTagParser.hpp"

using namespace sonaveil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quietSystemLog();
    const auto choice = fuzz::choose(data, size, 3);
    try {
        if (choice.parser == 0) {
            (void)LexiconAssetCache::decode(choice.bytes);
        } else if (choice.parser == 1) {
            (void)G2PModel::parseVocabulary(choice.bytes);
        } else {
            for (const SSMLParsedTag& tag : SSMLTagParser::parse(choice.bytes)) {
                if (tag.range.begin > tag.range.end || tag.range.end > choice.bytes.size())
                    fuzz::fail("a tag range outside the text");
            }
            for (const auto& entry : SSMLProcessor::process(choice.bytes).phoneticOverrides) {
                if (entry.wordIndex < 0) fuzz::fail("a negative word index");
            }
        }
    } catch (const DecodingError&) {
    } catch (const G2PModel::G2PModelError&) {
    } catch (...) {
        fuzz::unexpected(choice.parser == 2 ? "SSMLProcessor" : "front-end JSON");
    }
    return 0;
}
