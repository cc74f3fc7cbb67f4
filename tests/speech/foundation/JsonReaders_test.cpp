// Every reader of JSON from outside refuses a value nested far deeper than its format needs with
// its own error, instead of exhausting the stack while it builds, copies or frees the value.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "TempDir.hpp"
#include "sonaveil/asr/ASRResult.hpp"
#include "sonaveil/diarization/lseend/LSEENDMetadata.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizerModels.hpp"
#include "sonaveil/diarization/online/ChunkEmbedding.hpp"
#include "sonaveil/diarization/online/PipelineTimings.hpp"
#include "sonaveil/diarization/online/Speaker.hpp"
#include "sonaveil/llm_asr/cohere/CoherePipeline.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrModels.hpp"
#include "sonaveil/streaming/NemotronStreamingConfig.hpp"
#include "sonaveil/streaming/Tokenizer.hpp"
#include "sonaveil/tts/frontend/G2PModel.hpp"
#include "sonaveil/tts/frontend/LexiconAssetCache.hpp"
#include "sonaveil/tts/kokoro/DedaduRavResources.hpp"
#include "sonaveil/tts/magpie/MagpieConstantsBundle.hpp"
#include "sonaveil/tts/supertonic/Supertonic3Config.hpp"
#include "sonaveil/tts/supertonic/Supertonic3Manager.hpp"
#include "sonaveil/vocabulary/BpeTokenizer.hpp"
#include "sonaveil/vocabulary/CtcModels.hpp"
#include "sonaveil/vocabulary/CustomVocabularyConfig.hpp"

namespace sonaveil::test {
namespace {

namespace fs = std::filesystem;

// About 100 KB: an object whose first member is 50,000 arrays deep and which grows after it.
std::string deepJson() {
    // Produces an object whose first member is 50,000 nested arrays followed by a second member. A
    // reader that recursed into the nesting before checking depth would use one stack frame per
    // level.
    return R"({"a": )" + std::string(50000, '[') + std::string(50000, ']') + R"(, "b": 1})";
}

// Binary mode writes the text byte for byte, with no newline translation.
void write(const fs::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary) << text;
}

TEST(JsonReadersTest, EveryReaderRefusesDeepNesting) {
    struct Reader {
        const char* name;
        // The table relies on the first character of this string: an empty string marks a reader
        // of text, and anything else names the file to create.
        const char* fileName;  // for readers of a file in a folder; empty for readers of text
        std::function<void(std::string_view text, const fs::path& folder)> read;
    };
    const std::vector<Reader> readers = {
        {"Supertonic3Config::decode", "", [](auto t, auto&) { Supertonic3Config::decode(t); }},
        {"Supertonic3VoiceStyleData::decode", "",
         [](auto t, auto&) { Supertonic3VoiceStyleData::decode(t); }},
        {"Supertonic3VoiceStyle::load", "voice.json",
         [](auto, auto& f) { Supertonic3VoiceStyle::load(f / "voice.json"); }},
        {"Supertonic3Manager::loadUnicodeIndexer", "unicode_indexer.json",
         [](auto, auto& f) { Supertonic3Manager::loadUnicodeIndexer(f / "unicode_indexer.json"); }},
        {"DedaduRavVocab::parse", "",
         [](auto t, auto&) { DedaduRavVocab::parse(t, "vocab.json"); }},
        {"Speaker::fromJson", "", [](auto t, auto&) { Speaker::fromJson(t); }},
        {"RawEmbedding::fromJson", "", [](auto t, auto&) { RawEmbedding::fromJson(t); }},
        {"ChunkEmbedding::fromJson", "", [](auto t, auto&) { ChunkEmbedding::fromJson(t); }},
        {"PipelineTimings::fromJson", "", [](auto t, auto&) { PipelineTimings::fromJson(t); }},
        {"ASRResult::fromJson", "", [](auto t, auto&) { ASRResult::fromJson(t); }},
        {"LexiconAssetCache::decode", "", [](auto t, auto&) { LexiconAssetCache::decode(t); }},
        {"G2PModel::parseVocabulary", "", [](auto t, auto&) { G2PModel::parseVocabulary(t); }},
        {"CustomVocabularyConfig::decode", "",
         [](auto t, auto&) { CustomVocabularyConfig::decode(t); }},
        {"NemotronStreamingConfig::parse", "",
         [](auto t, auto&) { NemotronStreamingConfig::parse(t); }},
        {"Tokenizer::fromJson", "", [](auto t, auto&) { Tokenizer::fromJson(t); }},
        {"LSEENDMetadata::decode", "", [](auto t, auto&) { LSEENDMetadata::decode(t); }},
        {"MagpieModelConfig::decode", "", [](auto t, auto&) { MagpieModelConfig::decode(t); }},
        {"BpeTokenizer::load", "tokenizer.json", [](auto, auto& f) { BpeTokenizer::load(f); }},
        {"CtcModels::loadVocabulary", "vocab.json",
         [](auto, auto& f) { CtcModels::loadVocabulary(f); }},
        {"Qwen3AsrModels::loadVocabulary", "vocab.json",
         [](auto, auto& f) { Qwen3AsrModels::loadVocabulary(f / "vocab.json"); }},
        {"CoherePipeline::loadVocabulary", "vocab.json",
         [](auto, auto& f) { CoherePipeline::loadVocabulary(f); }},
        {"OfflineDiarizerModels::readPldaPsi", "plda-parameters.json",
         [](auto, auto& f) { OfflineDiarizerModels::readPldaPsi(f); }},
    };
    const std::string text = deepJson();
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.name);
        // Each reader gets its own temporary folder, so files from one reader never reach another.
        testsupport::TempDir dir;
        // Only readers that take a folder get a file; text readers receive the same text directly
        // and ignore the folder.
        if (*reader.fileName) write(dir.path() / reader.fileName, text);
        try {
            // Readers of a file read it from the folder. Some take the folder itself and some the
            // file path inside it, as each lambda spells out.
            reader.read(text, dir.path());
            // Reached only when the read returned normally, which is itself a failure.
            ADD_FAILURE() << "read without an error";
        } catch (const std::exception& e) {
            // Any std::exception is caught, but only one whose message contains "nested too
            // deeply" passes. An exception of another type would escape the loop and fail the
            // test.
            EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
}  // namespace sonaveil::test
