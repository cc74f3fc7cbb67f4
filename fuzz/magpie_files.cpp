// The Magpie engine's own files and text: "constants.json", "tokenizer_metadata.json", token
// maps, phoneme dictionaries, the Mandarin pinyin table, and the chunker and IPA spans over any
// text. The first input byte picks the parser; a dictionary and the text it tokenizes are
// separated by a zero byte. A failure other than the documented ones, or a result outside its
// rules, is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "SpeechFuzzSupport.hpp"
#include "foundation/UnicodeText.hpp"
#include "sonaveil/foundation/DecodingError.hpp"
#include "sonaveil/tts/magpie/MagpieChunker.hpp"
#include "sonaveil/tts/magpie/MagpieConstantsBundle.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"
#include "sonaveil/tts/magpie/MagpieTokenizer.hpp"

using namespace sonaveil;

namespace {

// Runs only after validate() has accepted the configuration, so each condition here is a range
// validation should already enforce; tripping any one is a finding, not an expected refusal.
void checkConfig(const MagpieModelConfig& c) {
    if (c.numDecoderLayers < 0 || c.numDecoderLayers > 12 || c.numCodebooks < 0 || c.dModel < 1 ||
        c.numHeads < 1 || c.headDim < 1 || c.numCodesPerCodebook < 1 ||
        c.speakerContextLength < 1 || c.maxCacheLength <= c.speakerContextLength ||
        c.maxCacheLength > 2048 || c.audioBosId < 0 || c.audioBosId >= c.numCodesPerCodebook) {
        fuzz::fail("a configuration outside its ranges was accepted");
    }
    // The product is taken in double so large fields cannot overflow an integer before the
    // comparison; e.g. 2048 entries times 16 heads times 128 dimensions is exactly 4194304, the
    // largest still allowed.
    if (static_cast<double>(c.maxCacheLength) * static_cast<double>(c.numHeads) *
            static_cast<double>(c.headDim) >
        4194304.0) {
        fuzz::fail("a cache past its size was accepted");
    }
}

void checkRow(const MagpieTokenizedText& row) {
    // Rows are padded to 256 ids with a mask of the same width, and the last real id must be 99,
    // the value given to the MagpieTokenizer constructor below; because || stops at the first true
    // test, realLength is range-checked before it is used as an index.
    if (row.paddedIds.size() != 256 || row.mask.size() != 256 || row.realLength < 1 ||
        row.realLength > 256 || row.paddedIds[static_cast<std::size_t>(row.realLength - 1)] != 99) {
        fuzz::fail("a token row outside its rules");
    }
}

// Writes the tokenizer folder: the fixed tables, then `name` holding `table`.
std::filesystem::path tokenizerFolder(const std::string& name, std::string_view table) {
    const auto folder = fuzz::scratchFolder() / "tokenizer";
    fuzz::resetFolder(folder);
    fuzz::writeFile(folder / "english_phoneme_token2id.json",
                    R"({" ": 1, "A": 2, "B": 3, "a": 4, "|": 5, "ə": 6})");
    fuzz::writeFile(folder / "english_phoneme_phoneme_dict.json", R"({"AB": ["a", "ə"]})");
    fuzz::writeFile(folder / "mandarin_phoneme_token2id.json", R"({"zh": 1, "ong": 2, "T1": 3})");
    fuzz::writeFile(folder / "mandarin_phoneme_pinyin_dict.json", R"({"zhong": ["zh", "ong"]})");
    fuzz::writeFile(folder / "mandarin_phoneme_tone_dict.json", R"({"1": "T1"})");
    fuzz::writeFile(folder / "mandarin_phoneme_ascii_letter_dict.json", R"({"A": "zh"})");
    fuzz::writeFile(folder / "mandarin_pypinyin_char_dict.json", R"({"中": ["zhong1"]})");
    // Written last, so when name is one of the fixed tables (as in the English case, which passes
    // english_phoneme_phoneme_dict.json) the fuzzed table replaces the fixed one.
    fuzz::writeFile(folder / name, table);
    return folder;
}

void tokenize(MagpieLanguage language, const std::string& file, std::string_view bytes) {
    // Everything before the first zero byte is the table; with no zero byte the whole input is the
    // table and the text is empty, e.g. "{}\0AB" gives table "{}" and text "AB".
    const auto cut = bytes.find('\0');
    const std::string_view table = bytes.substr(0, cut);
    const std::string_view text = cut == std::string_view::npos ? "" : bytes.substr(cut + 1);
    // Building the tokenizer reads the folder, so a table it refuses throws here, outside the
    // inner try, and is judged by the caller's handlers.
    MagpieTokenizer tokenizer(tokenizerFolder(file, table), 99);
    // Each text is encoded twice, with and without the IPA override, so both paths through encode
    // meet the same input.
    for (const bool ipa : {true, false}) {
        MagpieSynthesisOptions options;
        options.allowIpaOverride = ipa;
        try {
            checkRow(tokenizer.encode(text, language, options));
        } catch (const MagpieError& e) {
            // Only an overlong text or constants judged invalid are absorbed here; any other
            // MagpieError is rethrown, and the outer handler still accepts tokenizerDataMissing
            // and reports every other kind.
            if (e.kind() != MagpieError::Kind::textTooLong &&
                e.kind() != MagpieError::Kind::invalidConstants) {
                throw;
            }
        }
    }
}

void checkChunks(std::string_view text, MagpieLanguage language) {
    for (const MagpieTextChunk& c : MagpieChunker::chunk(text, language)) {
        // A chunk must be nonempty and already trimmed: trimming it must leave it unchanged.
        if (c.text.empty() || unicode::trimmedWhitespace(c.text) != c.text)
            fuzz::fail("an empty or untrimmed chunk");
        // The stored estimate must equal a fresh one computed from the chunk's own text at the
        // language's codes-per-character rate.
        if (c.estimatedCodes !=
            MagpieChunker::estimate(c.text, MagpieChunker::codesPerCharacter(language)))
            fuzz::fail("a chunk with another estimate");
        // Only three pause lengths are allowed: 250, 80 or 100 milliseconds.
        if (c.pauseAfterMs != 250 && c.pauseAfterMs != 80 && c.pauseAfterMs != 100)
            fuzz::fail("a chunk with another pause");
    }
    // The same text is also split into IPA override segments, independently of the chunks; no text
    // segment may be empty and no IPA segment may lack tokens.
    for (const auto& segment : MagpieIpaOverride::parse(text)) {
        if (segment.kind == MagpieIpaOverride::Segment::Kind::text && segment.text.empty())
            fuzz::fail("an empty text segment");
        if (segment.kind == MagpieIpaOverride::Segment::Kind::ipa && segment.tokens.empty())
            fuzz::fail("an empty IPA segment");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quietSystemLog();
    // Six parsers are asked for, matching cases 0 to 5 of the switch below.
    const auto choice = fuzz::choose(data, size, 6);
    try {
        switch (choice.parser) {
            case 0: {
                const MagpieModelConfig config = MagpieModelConfig::decode(choice.bytes);
                // A configuration refused by validate() goes to the handlers below and never
                // reaches checkConfig.
                config.validate();
                checkConfig(config);
                break;
            }
            case 1:
                fuzz::inputFile(fuzz::scratchFolder(), "tokenizer_metadata.json", choice.bytes);
                // The metadata is written into the scratch folder, then read back from that same
                // folder by the loader.
                MagpieConstantsLoader::loadTextEosId(fuzz::scratchFolder());
                break;
            case 2:
                loadToken2Id(fuzz::inputFile(fuzz::scratchFolder(), "x_token2id.json", choice.bytes));
                break;
            case 3:
                tokenize(MagpieLanguage::english, "english_phoneme_phoneme_dict.json", choice.bytes);
                break;
            case 4:
                tokenize(MagpieLanguage::mandarin, "mandarin_pypinyin_phrase_dict.json",
                         choice.bytes);
                break;
            case 5: {
                // The language comes from the input length: with N languages, a text of L bytes
                // picks index L mod N, so varying the length sweeps every language.
                const auto language =
                    allMagpieLanguages[choice.bytes.size() % allMagpieLanguages.size()];
                checkChunks(choice.bytes, language);
                break;
            }
        }
    } catch (const MagpieError& e) {
        // Only these two kinds are documented refusals here; textTooLong is absorbed inside
        // tokenize, but if it arrived here from elsewhere it would be reported.
        if (e.kind() != MagpieError::Kind::invalidConstants &&
            e.kind() != MagpieError::Kind::tokenizerDataMissing) {
            fuzz::unexpected("Magpie files");
        }
    } catch (const DecodingError&) {
    } catch (const std::system_error&) {
    } catch (...) {
        fuzz::unexpected("Magpie files");
    }
    return 0;
}
