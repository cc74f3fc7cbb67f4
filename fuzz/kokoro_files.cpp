// The Kokoro engine's own files: "vocab.json" (then an encoding with it) and voice packs, as
// bytes and as files. The first input byte picks the parser. A failure other than the
// documented ones, or an encoding outside its bounds, is a finding.
#include <cstddef>
#include <cstdint>

#include "SpeechFuzzSupport.hpp"
#include "sonaveil/foundation/DecodingError.hpp"
#include "sonaveil/tts/kokoro/DedaduRavResources.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"

using namespace sonaveil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quietSystemLog();
    const auto choice = fuzz::choose(data, size, 3);
    try {
        switch (choice.parser) {
            case 0: {
                const DedaduRavVocab vocab = DedaduRavVocab::load(
                    fuzz::inputFile(fuzz::scratchFolder(), "vocab.json", choice.bytes));
                // Its own keys, joined, must encode to one id each plus the two boundaries.
                std::string phonemes;
                std::size_t count = 0;
                for (const auto& [key, id] : vocab.map()) {
                    if (count == 510) break;
                    phonemes += key;
                    ++count;
                }
                if (vocab.encode(phonemes).size() > 512) fuzz::fail("more than 512 ids");
                break;
            }
            case 1: {
                const std::string_view bytes = choice.bytes;
                const auto pack = DedaduRavVoicePack::fromBytes(
                    std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
                if (pack.styleVectors(static_cast<std::int64_t>(size)).styleS.size() != 128)
                    fuzz::fail("a style half of another length");
                break;
            }
            default:
                DedaduRavVoicePack::contentsOf(
                    fuzz::inputFile(fuzz::scratchFolder(), "voice.bin", choice.bytes));
                break;
        }
    } catch (const DecodingError&) {
    } catch (const RavareDerIduzi& e) {
        using Kind = RavareDerIduzi::Kind;
        const bool documented = choice.parser == 0 ? e.kind() == Kind::vocabParseFailed ||
                                                         e.kind() == Kind::phonemeSequenceTooLong
                                                   : e.kind() == Kind::invalidVoicePack;
        if (!documented) fuzz::unexpected("Kokoro files");
    } catch (const nlohmann::json::exception& e) {
        fuzz::requireJsonReadError(e, "Kokoro files");
    } catch (...) {
        fuzz::unexpected("Kokoro files");
    }
    return 0;
}
