// PocketTTS language-pack files. The first input byte picks the tokenizer model (0, then some
// text is encoded with it), a voice parsed from bytes (1) or a voice read from its file (2). A
// failure other than the documented ones, an id outside the vocabulary or a layer that does not
// fit its file is a finding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "SpeechFuzzSupport.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsConstantsLoader.hpp"
#include "sonaveil/tts/pocket_tts/SentencePieceTokenizer.hpp"

using namespace sonaveil;

namespace {

void checkVoice(const PocketTtsVoiceCacheSnapshot& snapshot, std::size_t fileSize) {
    if (snapshot.layers.empty()) fuzz::fail("a voice without layers was accepted");
    for (const auto& layer : snapshot.layers) {
        if (layer.cache.size() * 4 > fileSize) fuzz::fail("a cache larger than its file");
        if (layer.offset < 0 || layer.offset > 512) fuzz::fail("a position outside the cache");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quietSystemLog();
    const auto choice = fuzz::choose(data, size, 3);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(choice.bytes.data()),
                          choice.bytes.size());
    try {
        if (choice.parser == 0) {
            const SentencePieceTokenizer tokenizer(bytes);
            for (const char* text : {"Hello world.", "a b", "caf\u00e9 \u2581\u2581x"}) {
                for (const std::int64_t id : tokenizer.encode(text)) {
                    if (id < 0 || static_cast<std::size_t>(id) >= tokenizer.pieces().size()) {
                        fuzz::fail("an id outside the vocabulary");
                    }
                }
            }
        } else if (choice.parser == 1) {
            checkVoice(PocketTtsConstantsLoader::parseVoice(bytes, "v"), bytes.size());
        } else {
            const auto folder = fuzz::scratchFolder() / "pack";
            fuzz::inputFile(folder / "constants_bin", "v.safetensors", choice.bytes);
            const auto voice = PocketTtsConstantsLoader::loadVoice("v", folder);
            checkVoice(*voice.cacheSnapshot, bytes.size());
        }
    } catch (const SentencePieceProto::ParseError&) {
    } catch (const PocketTtsConstantsLoader::LoadError&) {
    } catch (const std::system_error&) {
    } catch (...) {
        fuzz::unexpected("PocketTTS pack");
    }
    return 0;
}
