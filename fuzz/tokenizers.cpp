// The token tables of the recognisers, each read from a file as its loader reads it; the first
// input byte chooses the format, the rest is the file:
//   0  a CTC model's BPE "tokenizer.json" (through the CTC tokenizer), then terms encoded
//   1  the CTC models' "vocab.json"
//   2  the streaming recognisers' vocabulary, then ids decoded
//   3  the Qwen3 vocabulary
//   4  the Cohere "vocab.json", then ids turned back into text
// A failure other than the loader's documented ones is a finding.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "SpeechFuzzSupport.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/asr/AsrModelsError.hpp"
#include "sonaveil/llm_asr/cohere/CohereAsrError.hpp"
#include "sonaveil/llm_asr/cohere/CoherePipeline.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrError.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrModels.hpp"
#include "sonaveil/streaming/Tokenizer.hpp"
#include "sonaveil/vocabulary/BpeTokenizer.hpp"
#include "sonaveil/vocabulary/CtcModels.hpp"
#include "sonaveil/vocabulary/CtcTokenizer.hpp"

using namespace sonaveil;

namespace {

// One per case of the switch below; `choose` yields 0 to 4, and the default case takes 4.
constexpr std::size_t kParsers = 5;
// Caps the ids taken from a loaded table, so decoding stays bounded. The streaming path adds two
// more, for at most 258.
constexpr std::size_t kMaxIds = 256;

// The CTC tokenizer wraps every failure of the BPE reader; what it wraps must be one of that
// reader's own.
void bpe(const std::filesystem::path& folder) {
    // Left null only when load throws, and that branch returns before the tokenizer is used.
    std::shared_ptr<CtcTokenizer> tokenizer;
    try {
        tokenizer = CtcTokenizer::load(folder);
    } catch (const CtcTokenizer::Error& e) {
        // A wrapped failure must be initializationFailed and carry an underlying exception;
        // otherwise the cause is lost.
        if (e.kind() != CtcTokenizer::Error::Kind::initializationFailed || !e.underlying())
            fuzz::fail(std::string("the CTC tokenizer failed without a cause: ") + e.what());
        try {
            // Rethrowing the stored cause lets the catch clauses below sort it by type.
            std::rethrow_exception(e.underlying());
        } catch (const BpeTokenizer::Error&) {
        } catch (const nlohmann::json::exception& json) {
            fuzz::requireJsonReadError(json, "BpeTokenizer::load");
        } catch (const std::system_error&) {
        } catch (...) {
            fuzz::unexpected("BpeTokenizer::load");
        }
        return;
    }
    // Covers plain ASCII, accented Latin, the empty string, runs of spaces and a four-byte UTF-8
    // sequence.
    for (const char* term : {"hello world", "Ünïcödé straße", "", "  a  b ", "\xF0\x9F\x98\x80 x"})
        (void)tokenizer->tokenVariants(term);
    // The counter is raised before the test, so exactly the first 32 vocabulary symbols are
    // encoded and the 33rd breaks the loop.
    std::size_t encoded = 0;
    for (const auto& [symbol, id] : tokenizer->bpeTokenizer()->vocab()) {
        if (++encoded > 32) break;
        (void)tokenizer->encode(symbol);
    }
}

void ctcVocabulary(const std::filesystem::path& folder) {
    try {
        for (const auto& [id, text] : CtcModels::loadVocabulary(folder)) (void)text.size();
    } catch (const AsrModelsError&) {
    } catch (const nlohmann::json::exception& e) {
        fuzz::requireJsonReadError(e, "CtcModels::loadVocabulary");
    } catch (const std::system_error&) {
    }
}

void streaming(const std::filesystem::path& file) {
    try {
        const Tokenizer tokenizer(file);
        std::vector<int> ids;
        for (const auto& [id, piece] : tokenizer.idToToken()) {
            if (ids.size() == kMaxIds) break;
            ids.push_back(id);
            // Every entry of idToToken must come back unchanged through token(id).
            if (tokenizer.token(id) != piece) fuzz::fail("a piece that token() does not give");
        }
        // Ids at both ends of int are appended after the known ones, so decode also sees ids that
        // are far outside any table.
        ids.push_back(INT_MIN);
        ids.push_back(INT_MAX);
        (void)tokenizer.decode(ids);
        (void)Tokenizer::trimHorizontalSpace(tokenizer.decode(ids));
    } catch (const ASRError&) {
    } catch (const nlohmann::json::exception& e) {
        fuzz::requireJsonReadError(e, "Tokenizer");
    } catch (const std::system_error&) {
    }
}

void qwen3(const std::filesystem::path& file) {
    try {
        for (const auto& [id, token] : Qwen3AsrModels::loadVocabulary(file)) (void)token.size();
    } catch (const Qwen3AsrError&) {
    } catch (const nlohmann::json::exception& e) {
        fuzz::requireJsonReadError(e, "Qwen3AsrModels::loadVocabulary");
    } catch (const std::system_error&) {
    }
}

void cohere(const std::filesystem::path& folder) {
    try {
        const auto vocabulary = CoherePipeline::loadVocabulary(folder);
        std::vector<int> ids;
        for (const auto& [id, token] : vocabulary) {
            if (ids.size() == kMaxIds) break;
            // Ids that do not fit in int are skipped rather than narrowed, so no id wraps onto
            // another.
            if (id >= INT_MIN && id <= INT_MAX) ids.push_back(static_cast<int>(id));
        }
        (void)CoherePipeline::detokenize(ids, vocabulary);
    } catch (const CohereAsrError&) {
    } catch (const nlohmann::json::exception& e) {
        fuzz::requireJsonReadError(e, "CoherePipeline::loadVocabulary");
    } catch (const std::system_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quietSystemLog();
    const auto choice = fuzz::choose(data, size, kParsers);
    // All formats share one folder. Cases 0, 1 and 4 pass the folder because those loaders find
    // their file by name there; cases 2 and 3 pass the file itself.
    const auto folder = fuzz::scratchFolder() / "tokenizers";
    try {
        switch (choice.parser) {
            case 0:
                fuzz::inputFile(folder, "tokenizer.json", choice.bytes);
                bpe(folder);
                break;
            case 1:
                fuzz::inputFile(folder, "vocab.json", choice.bytes);
                ctcVocabulary(folder);
                break;
            case 2:
                streaming(fuzz::inputFile(folder, "vocab.json", choice.bytes));
                break;
            case 3:
                qwen3(fuzz::inputFile(folder, "vocab.json", choice.bytes));
                break;
            default:
                fuzz::inputFile(folder, "vocab.json", choice.bytes);
                cohere(folder);
                break;
        }
    } catch (...) {
        fuzz::unexpected("a token table reader");
    }
    return 0;
}
