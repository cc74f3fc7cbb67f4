// PocketTTS language-pack files. The first input byte picks the tokenizer model (0, then some
// text is encoded with it), a voice parsed from bytes (1), a voice read from its file (2), a
// cloned-voice file (3) or Mimi decoder state files (4). A failure other than the documented
// ones, an id outside the vocabulary, a layer that does not fit its file, a cloned voice that
// is not whole frames or a state tensor of another size than its shape is a finding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "SpeechFuzzSupport.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsConstantsLoader.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsVoiceCloner.hpp"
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
    const auto choice = fuzz::choose(data, size, 5);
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
        } else if (choice.parser == 2) {
            const auto folder = fuzz::scratchFolder() / "pack";
            fuzz::inputFile(folder / "constants_bin", "v.safetensors", choice.bytes);
            const auto voice = PocketTtsConstantsLoader::loadVoice("v", folder);
            checkVoice(*voice.cacheSnapshot, bytes.size());
        } else if (choice.parser == 3) {
            const auto file = fuzz::inputFile(fuzz::scratchFolder(), "cloned.voice", choice.bytes);
            const auto voice = PocketTtsVoiceCloner::loadVoice(file);
            if (voice.promptLength < 1 || voice.promptLength > PocketTtsVoiceCloner::maxFrames ||
                voice.audioPrompt.size() != static_cast<std::size_t>(voice.promptLength) * 1024) {
                fuzz::fail("a cloned voice that is not 1 to 125 whole frames");
            }
        } else {
            // The same bytes as three state files: one of its own length, two of fixed shapes.
            const auto pack = fuzz::scratchFolder() / "mimi";
            const auto folder = pack / "constants_bin" / "mimi_init_state";
            for (const char* name : {"conv0_prev", "upsample_partial", "attn0_offset"}) {
                fuzz::inputFile(folder, std::string(name) + ".bin", choice.bytes);
            }
            const std::map<std::string, std::vector<std::int64_t>> shapes = {
                {"conv0_prev", {1, static_cast<std::int64_t>(bytes.size() / 4)}},
                {"upsample_partial", {1, 2, 3}},
                {"attn0_offset", {1}}};
            const auto state = PocketTtsSynthesizer::loadInitialMimiState(pack, shapes);
            for (const auto& [name, shape] : shapes) {
                std::int64_t count = 1;
                for (const std::int64_t d : shape) count *= d;
                if (state.tensors.at(name).count() != count) fuzz::fail("a state of another size");
            }
        }
    } catch (const SentencePieceProto::ParseError&) {
    } catch (const PocketTtsConstantsLoader::LoadError&) {
    } catch (const PocketTTSError&) {
    } catch (const std::system_error&) {
    } catch (...) {
        fuzz::unexpected("PocketTTS pack");
    }
    return 0;
}
