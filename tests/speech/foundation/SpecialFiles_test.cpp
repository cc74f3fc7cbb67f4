// Every loader of outside files, handed a FIFO or a folder where its file should be, fails at once
// with its own "cannot open" error: nothing waits for a FIFO's writer, and a folder never reads
// as an empty file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Fifo.hpp"
#include "TempDir.hpp"
#include "sonaveil/asr/AsrModels.hpp"
#include "sonaveil/asr/AsrModelsError.hpp"
#include "sonaveil/llm_asr/qwen3/EmbeddingWeights.hpp"
#include "sonaveil/streaming/NemotronStreamingConfig.hpp"
#include "sonaveil/streaming/Tokenizer.hpp"
#include "sonaveil/tts/frontend/MandarinBertTokenizer.hpp"
#include "sonaveil/tts/frontend/MandarinCustomLexicon.hpp"
#include "sonaveil/tts/frontend/MandarinJiebaHmm.hpp"
#include "sonaveil/tts/frontend/MandarinPinyinDict.hpp"
#include "sonaveil/tts/frontend/MandarinPolyphoneCatalog.hpp"
#include "sonaveil/vocabulary/BpeTokenizer.hpp"
#include "sonaveil/vocabulary/CustomVocabularyContext.hpp"
#include "sonaveil/vocabulary/ctc/ARPALanguageModel.hpp"
#include "sonaveil/vocabulary/ctc/CtcZhCnManager.hpp"

namespace sonaveil::test {
namespace {

namespace fs = std::filesystem;

// The error a call ended with, in one comparable line.
std::string outcome(const std::function<void()>& call) {
    // Runs the call and turns how it ended into one string, each known error type with its own
    // prefix, so a loader that throws the wrong type fails the comparison even when its message
    // matches.
    try {
        call();
        return "no error";
    } catch (const ARPAError& e) {
        // The specific types are caught ahead of std::system_error and std::exception, so an error
        // of one of them that also derives from those is still reported under its own name.
        return std::string("ARPAError: ") + e.what();
    } catch (const BpeTokenizer::Error& e) {
        return std::string("BpeTokenizer::Error: ") + e.what();
    } catch (const AsrModelsError& e) {
        return std::string("AsrModelsError: ") + e.what();
    } catch (const std::system_error& e) {
        // A std::system_error becomes its category name, code value and message. The
        // "platform.files 1:" expectations below can only come out of this branch, with category
        // platform.files and code 1.
        return std::string(e.code().category().name()) + " " + std::to_string(e.code().value()) +
               ": " + e.what();
    } catch (const std::exception& e) {
        // Any other std::exception lands here. An exception not derived from std::exception
        // escapes and ends the test.
        return std::string("other: ") + e.what();
    }
}

// Each loader meets both a FIFO and a folder where its file should be. Each must produce one exact
// error string, and none may wait on the pipe.
TEST(SpecialFilesTest, EveryLoaderRefusesAFifoAndAFolder) {
    struct Loader {
        const char* name;
        const char* fileName;  // the file the loader reads in the folder it is given
        // Takes the temporary folder rather than the file. Loaders that take a folder and name
        // their own file in it are then driven the same way as loaders that take a file path.
        std::function<void(const fs::path& folder)> load;
        // Builds the exact expected outcome from the special file's full path, which depends on
        // the temporary folder and so can't be a constant.
        std::function<std::string(const fs::path& file)> expected;
    };
    // The shared expectation for loaders that refuse through a std::system_error of the
    // platform.files category.
    const auto unreadable = [](const fs::path& file) {
        return "platform.files 1: The file \"" + file.string() +
               "\" couldn't be opened: Not a regular file";
    };
    const std::vector<Loader> loaders = {
        {"Qwen3 embedding table", "qwen3_asr_embeddings.bin",
         [](const fs::path& folder) { EmbeddingWeights(folder / "qwen3_asr_embeddings.bin"); },
         [](const fs::path& file) {
             // This loader uses the same category and code but words its message "Cannot open"
             // rather than "couldn't be opened".
             return "platform.files 1: Cannot open \"" + file.string() + "\": Not a regular file";
         }},
        {"vocabulary text file", "terms.txt",
         [](const fs::path& folder) {
             CustomVocabularyContext::loadFromSimpleFormat(folder / "terms.txt");
         },
         unreadable},
        {"ARPA language model", "model.arpa",
         [](const fs::path& folder) { ARPALanguageModel::load(folder / "model.arpa"); },
         [](const fs::path& file) { return "ARPAError: Cannot open ARPA file: " + file.string(); }},
        {"BPE tokenizer", "tokenizer.json",
         [](const fs::path& folder) { BpeTokenizer::load(folder); },
         [](const fs::path& file) {
             // This loader is given the folder, yet its error names the full path of
             // tokenizer.json inside it.
             return "BpeTokenizer::Error: tokenizer.json not found at " + file.string();
         }},
        {"streaming token vocabulary", "vocab.json",
         [](const fs::path& folder) { Tokenizer tokenizer(folder / "vocab.json"); }, unreadable},
        {"Nemotron metadata", "metadata.json",
         [](const fs::path& folder) { NemotronStreamingConfig::load(folder / "metadata.json"); },
         unreadable},
        {"Mandarin CTC vocabulary", "parakeet-ctc-zh-cn/vocab.json",
         [](const fs::path& folder) {
             // Takes the subfolder. Because fileName places vocab.json inside it, the loop creates
             // that subfolder before making the FIFO or folder.
             CtcZhCnManager::Models::loadVocabulary(folder / "parakeet-ctc-zh-cn");
         },
         unreadable},
        {"Parakeet TDT vocabulary", "parakeet-tdt-0.6b-v3/parakeet_vocab.json",
         [](const fs::path& folder) {
             // The expectation ignores the path: this error is a generic vocabulary parsing
             // failure and carries no file name.
             AsrModels::loadVocabulary(folder / "parakeet-tdt-0.6b-v3", AsrModelVersion::v3);
         },
         [](const fs::path&) {
             return std::string(
                 "AsrModelsError: Failed to load ASR models: Vocabulary parsing failed");
         }},
        {"Mandarin pinyin dictionary", "pinyin_single.bin",
         [](const fs::path& folder) {
             // Only the first file is made special and the phrase file is never created. The
             // expected error names the first file, so it must be refused before the missing
             // second one is looked at.
             MandarinPinyinDict::load(folder / "pinyin_single.bin", folder / "pinyin_phrases.bin");
         },
         unreadable},
        {"Mandarin HMM tables", "jieba_hmm_start.bin",
         [](const fs::path& folder) { MandarinJiebaHmmTables::load(folder); }, unreadable},
        {"g2pW vocabulary", "vocab.txt",
         [](const fs::path& folder) { MandarinBertTokenizer tokenizer(folder / "vocab.txt"); },
         unreadable},
        {"polyphone catalogue", "POLYPHONIC_CHARS.txt",
         [](const fs::path& folder) {
             MandarinPolyphoneCatalog::contentsOf(folder / "POLYPHONIC_CHARS.txt");
         },
         unreadable},
        {"Mandarin custom lexicon", "lexicon.txt",
         [](const fs::path& folder) { MandarinCustomLexicon::load(folder / "lexicon.txt"); },
         unreadable},
    };
    // Each case uses a fresh TempDir, so nothing the FIFO case leaves behind can affect the folder
    // case.
    for (const Loader& loader : loaders) {
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(std::string(loader.name) + (fifo ? ", FIFO" : ", folder"));
            testsupport::TempDir dir;
            const fs::path file = dir.path() / loader.fileName;
            // Creates any folder named inside fileName, as for the two vocabulary loaders whose
            // file names hold a subfolder.
            fs::create_directories(file.parent_path());
            // Held in an optional so the FIFO outlives the load and can still be asked afterwards
            // whether a reader waited on it.
            std::optional<testsupport::Fifo> pipe;
            if (fifo) {
                pipe.emplace(file);
            } else {
                fs::create_directory(file);
            }
            // Whole strings are compared, so the error type prefix, the message and the path in it
            // must all match.
            EXPECT_EQ(outcome([&] { loader.load(dir.path()); }), loader.expected(file));
            if (pipe) {
                // Asked only in the FIFO case and only after the load has returned.
                EXPECT_FALSE(pipe->readerWaited()) << "the load waited for a writer";
            }
        }
    }
}

}  // namespace
}  // namespace sonaveil::test
