// PocketTTS language-pack files. The first input byte picks the tokenizer model (0, then some
// text is encoded with it), a voice parsed from bytes (1), a voice read from its file (2), a
// cloned-voice file (3), Mimi decoder state files (4) or the pack's constant files (5: bos_emb,
// text_embed_table, tokenizer.model and bos_before_voice, separated by "\n%%\n"; a file whose
// part is missing is absent). A failure other than the documented ones, an id outside the
// vocabulary, a layer that does not fit its file, a cloned voice that is not whole frames, a
// state tensor of another size than its shape or constants of other sizes than their rules is
// a finding.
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

void checkConstants(std::string_view input) {
    const auto pack = fuzz::scratchFolder() / "constants";
    const auto folder = pack / "constants_bin";
    fuzz::resetFolder(folder);
    std::string_view rest = input;
    for (const char* name :
         {"bos_emb.bin", "text_embed_table.bin", "tokenizer.model", "bos_before_voice.bin"}) {
        const std::string_view part = fuzz::nextSection(rest);
        fuzz::inputFile(folder, name, part);
        if (rest.empty()) break;
    }
    const PocketTtsConstantsBundle bundle = PocketTtsConstantsLoader::load(pack);
    if (bundle.bosEmbedding.size() != 32) fuzz::fail("a beginning embedding of another size");
    if (bundle.textEmbedTable.empty() || bundle.textEmbedTable.size() % 1024 != 0) {
        fuzz::fail("a text embedding table that is not whole rows");
    }
    if (bundle.bosBeforeVoice && bundle.bosBeforeVoice->size() != 1024) {
        fuzz::fail("a voice prefix embedding of another size");
    }
    for (const std::int64_t id : bundle.tokenizer.encode("Hello world.")) {
        if (id < 0 || static_cast<std::size_t>(id) >= bundle.tokenizer.pieces().size()) {
            fuzz::fail("an id outside the vocabulary");
        }
    }
}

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
    const auto choice = fuzz::choose(data, size, 6);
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
        } else if (choice.parser == 5) {
            checkConstants(choice.bytes);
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
