// The Supertonic-3 engine's own files and text: "tts.json", voice-style files,
// "unicode_indexer.json" and the text chunker and indexer. The first input byte picks the
// parser. A failure other than the documented ones, or a configuration outside its ranges, is
// a finding.
#include <cstddef>
#include <cstdint>

#include "SpeechFuzzSupport.hpp"
#include "sonaveil/foundation/DecodingError.hpp"
#include "sonaveil/tts/supertonic/Supertonic3Config.hpp"
#include "sonaveil/tts/supertonic/Supertonic3Manager.hpp"
#include "sonaveil/tts/supertonic/Supertonic3UnicodeProcessor.hpp"

using namespace sonaveil;

namespace {

// Rejects a decoded configuration whose sample rate lies outside 1 to 192000, base chunk size
// outside 1 to 65536, chunk compress factor outside 1 to 64 or latent dimension outside 1 to 4096,
// since decode should have refused it.
void checkConfig(const Supertonic3Config& c) {
    if (c.ae.sampleRate < 1 || c.ae.sampleRate > 192000 || c.ae.baseChunkSize < 1 ||
        c.ae.baseChunkSize > 65536 || c.ttl.chunkCompressFactor < 1 ||
        c.ttl.chunkCompressFactor > 64 || c.ttl.latentDim < 1 || c.ttl.latentDim > 4096) {
        fuzz::fail("a configuration outside its ranges was accepted");
    }
}

void checkText(std::string_view text) {
    // Built once per process from an identity table of 0x3000 entries, so each code point below
    // 0x3000 indexes to its own value.
    static const Supertonic3UnicodeProcessor processor([] {
        std::vector<std::int64_t> table(0x3000);
        for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::int64_t>(i);
        return table;
    }());
    for (const std::string& chunk : Supertonic3UnicodeProcessor::chunkText(text, 110)) {
        // Each piece goes to the processor alone, so a well-formed result is one row; its length
        // must be 128.
        for (const std::string& piece : Supertonic3UnicodeProcessor::fitToIndexRow(chunk, "en").pieces) {
            try {
                const auto indexed = processor.process({piece}, {"en"});
                if (indexed.rows.size() != 1 || indexed.rows[0].size() != 128)
                    fuzz::fail("an index row of another length");
            } catch (const Supertonic3Error& e) {
                // Only emptyText is tolerated here; any other kind is rethrown and reaches the
                // outer handler, which reports it because the parser is 3.
                if (e.kind() != Supertonic3Error::Kind::emptyText) throw;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quietSystemLog();
    const auto choice = fuzz::choose(data, size, 4);
    try {
        switch (choice.parser) {
            case 0:
                checkConfig(Supertonic3Config::decode(choice.bytes));
                break;
            case 1:
                Supertonic3VoiceStyle::load(
                    fuzz::inputFile(fuzz::scratchFolder(), "voice.json", choice.bytes));
                break;
            case 2:
                // 0x110000 is the number of Unicode code points, so a table longer than that
                // cannot be a code-point index.
                if (Supertonic3Manager::loadUnicodeIndexer(
                        fuzz::inputFile(fuzz::scratchFolder(), "unicode_indexer.json", choice.bytes))
                        .size() > 0x110000) {
                    fuzz::fail("an index table longer than Unicode was accepted");
                }
                break;
            default:
                checkText(choice.bytes);
                break;
        }
    } catch (const DecodingError&) {
    } catch (const Supertonic3Error&) {
        // Supertonic3Error is an accepted refusal for the voice-style and indexer files only; from
        // config decoding or the text path it is a finding.
        if (choice.parser == 0 || choice.parser == 3) fuzz::unexpected("Supertonic3 text");
    } catch (const nlohmann::json::exception& e) {
        fuzz::requireJsonReadError(e, "Supertonic3 files");
    } catch (...) {
        fuzz::unexpected("Supertonic3 files");
    }
    return 0;
}
