// The Mandarin front end's data files, each read from a file as its loader reads it, and its
// text rewriting; the first input byte chooses, the rest is the file or text:
//   0  "pinyin_single.bin"            1  "pinyin_phrases.bin"
//   2  the three HMM tables, separated by "\n%%\n" (start, transitions, emissions), then a cut
//   3  the tokenizer's "vocab.txt", then its own tokens encoded
//   4  "POLYPHONIC_CHARS.txt"          5  a custom lexicon, then each word matched again
//   6  text through the number normaliser
//   7  text through the whole pipeline: a small dictionary, HMM, user word and g2pW model
// A failure other than the loader's documented ones, or a result that breaks what the loader
// promises, is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "SpeechFuzzSupport.hpp"
#include "foundation/UnicodeText.hpp"
#include "ml/CallableModel.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/tts/frontend/MandarinBertTokenizer.hpp"
#include "sonaveil/tts/frontend/MandarinBopomofoMap.hpp"
#include "sonaveil/tts/frontend/MandarinCustomLexicon.hpp"
#include "sonaveil/tts/frontend/MandarinG2P.hpp"
#include "sonaveil/tts/frontend/MandarinG2pwModel.hpp"
#include "sonaveil/tts/frontend/MandarinJiebaHmm.hpp"
#include "sonaveil/tts/frontend/MandarinNumberNormalizer.hpp"
#include "sonaveil/tts/frontend/MandarinPinyinDict.hpp"
#include "sonaveil/tts/frontend/MandarinPolyphoneCatalog.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"

using namespace sonaveil;

namespace {

// Matches the eight choices listed above; the switch sends 7, and any other value, to the default.
constexpr std::size_t kParsers = 8;

// A text file that is not UTF-8 is refused with a plain runtime_error saying so.
void requireUtf8Refusal(const std::runtime_error& e, const char* parser) {
    // Compares the exact dynamic type, so a subclass of runtime_error such as std::system_error is
    // not accepted even when its message matches.
    if (typeid(e) != typeid(std::runtime_error) ||
        std::string(e.what()).find("isn't in UTF-8 format") == std::string::npos)
        fuzz::unexpected(parser);
}

void readings(const std::vector<std::string>& list) {
    // Each list must fit a one-byte count and each reading a one-byte length, and every reading
    // must be valid UTF-8.
    if (list.size() > 255) fuzz::fail("more readings than a count byte holds");
    for (const auto& reading : list) {
        if (reading.size() > 255 || !unicode::isValidUtf8(reading))
            fuzz::fail("a reading longer than its length byte or not UTF-8");
    }
}

void dictionary(const std::filesystem::path& folder, std::string_view bytes, bool phrases) {
    // The loader takes a singles file first and a phrases file second; the one not being fuzzed is
    // given as an empty file, so the order of arguments decides which slot holds the input.
    const auto empty = fuzz::inputFile(folder, "empty.bin", "");
    const auto file =
        fuzz::inputFile(folder, phrases ? "pinyin_phrases.bin" : "pinyin_single.bin", bytes);
    try {
        const auto dict =
            phrases ? MandarinPinyinDict::load(empty, file) : MandarinPinyinDict::load(file, empty);
        // Even a dictionary with no phrases must report a widest phrase of at least one character.
        if (dict.maxPhraseCharCount() < 1) fuzz::fail("a phrase width below 1");
        for (const auto& [phrase, list] : dict.phrases()) {
            if (!unicode::isValidUtf8(phrase)) fuzz::fail("a phrase that is not UTF-8");
            readings(list);
        }
        for (const auto& entry : dict.singles()) readings(entry.second);
    } catch (const MandarinPinyinDict::LoadError&) {
    }
}

void hmm(const std::filesystem::path& folder, std::string_view bytes) {
    // Each nextSection call takes the text before the next separator out of rest, so the start
    // table comes first, then the transitions, and whatever remains becomes the emissions.
    std::string_view rest = bytes;
    fuzz::inputFile(folder, "jieba_hmm_start.bin", fuzz::nextSection(rest));
    fuzz::inputFile(folder, "jieba_hmm_trans.bin", fuzz::nextSection(rest));
    fuzz::inputFile(folder, "jieba_hmm_emit.bin", rest);
    try {
        const auto tables = MandarinJiebaHmmTables::load(folder);
        // Written and read again, the tables write the same bytes (NaN compares unequal, bytes
        // do not).
        const auto written = tables.serializedData();
        const auto again =
            MandarinJiebaHmmTables(written.start, written.trans, written.emit).serializedData();
        if (again.start != written.start || again.trans != written.trans ||
            again.emit != written.emit)
            fuzz::fail("written tables read back differently");
        // The table's own characters, with one it lacks, cut into words that cover the text.
        std::string text = "的";
        for (const auto& entry : tables.emit()) {
            // The cap is checked before each key is added, so the last key may push the text a
            // little past 400 bytes; it keeps the cut short for large tables.
            if (text.size() > 400) break;
            text += entry.first;
        }
        std::string joined;
        for (const auto& word : MandarinJiebaHmm(tables).cut(text)) {
            if (word.empty()) fuzz::fail("an empty word");
            joined += word;
        }
        // Joining the words in order must rebuild the text exactly, so the cut may neither drop,
        // reorder nor repeat any bytes.
        if (joined != text) fuzz::fail("the words do not cover the text");
    } catch (const MandarinJiebaHmmTables::LoadError&) {
    }
}

void vocab(const std::filesystem::path& folder, std::string_view bytes) {
    const auto file = fuzz::inputFile(folder, "vocab.txt", bytes);
    try {
        const MandarinBertTokenizer tokenizer(file);
        std::vector<std::string> characters;
        for (const auto& entry : tokenizer.vocab()) {
            // At most 40 vocabulary keys are taken, in the vocab's iteration order, and passed to
            // encode as the characters.
            if (characters.size() >= 40) break;
            characters.push_back(entry.first);
        }
        for (const std::size_t length : {std::size_t(0), std::size_t(2), std::size_t(16)}) {
            const auto encoded = tokenizer.encode(characters, length);
            // Ids and mask always hold at least two entries while token types hold exactly length;
            // e.g. length 0 gives two ids, two mask entries and no token types, and length 16
            // gives sixteen of each.
            const std::size_t total = std::max<std::size_t>(length, 2);
            if (encoded.inputIds.size() != total || encoded.attentionMask.size() != total ||
                encoded.tokenTypeIds.size() != length)
                fuzz::fail("encoded arrays of the wrong length");
            for (const auto position : encoded.tokenPositionForChar) {
                // Each position must lie strictly inside the sequence, from 1 to total minus 2,
                // never on the first or last slot; e.g. with total 16 only 1 to 14 pass.
                if (position < 1 || static_cast<std::size_t>(position) + 1 >= total)
                    fuzz::fail("a character position outside the sequence");
            }
        }
    } catch (const MandarinBertTokenizer::LoadError&) {
    } catch (const std::system_error&) {
        fuzz::unexpected("MandarinBertTokenizer");
    } catch (const std::runtime_error& e) {
        requireUtf8Refusal(e, "MandarinBertTokenizer");
    }
}

void catalogue(const std::filesystem::path& folder, std::string_view bytes) {
    const auto file = fuzz::inputFile(folder, "POLYPHONIC_CHARS.txt", bytes);
    try {
        const auto catalog = MandarinPolyphoneCatalog::contentsOf(file);
        const auto& labels = catalog.labels();
        // Each label must be strictly less than the next, which proves both sorted order and no
        // duplicates at once.
        for (std::size_t k = 1; k < labels.size(); ++k) {
            if (!(labels[k - 1] < labels[k])) fuzz::fail("labels not sorted and distinct");
        }
        // The character index must hold exactly one entry per character.
        if (catalog.charIndex().size() != catalog.chars().size())
            fuzz::fail("a character index per character");
        for (const auto& character : catalog.chars()) {
            // Every listed character needs a nonempty candidate list, and each candidate number
            // must map back to a label through digitLabel.
            const auto* numbers = catalog.candidates(character);
            if (numbers == nullptr || numbers->empty()) fuzz::fail("a character without readings");
            for (const int number : *numbers) {
                if (!catalog.digitLabel(number)) fuzz::fail("a class number without a label");
            }
        }
    } catch (const MandarinPolyphoneCatalog::LoadError&) {
    } catch (const std::system_error&) {
        fuzz::unexpected("MandarinPolyphoneCatalog");
    } catch (const std::runtime_error& e) {
        requireUtf8Refusal(e, "MandarinPolyphoneCatalog");
    }
}

void lexicon(const std::filesystem::path& folder, std::string_view bytes) {
    const auto file = fuzz::inputFile(folder, "lexicon.txt", bytes);
    try {
        const auto lexicon = MandarinCustomLexicon::load(file);
        for (const auto& [word, tokens] : lexicon.entries()) {
            if (word.empty() || tokens.empty()) fuzz::fail("an empty word or one without tokens");
            for (const auto& token : tokens) {
                // Only syllable tokens are checked; any other alternative in the token variant
                // passes unchecked, while each syllable must be spellable by
                // MandarinBopomofoMap::encode from its base and tone.
                if (const auto* syllable =
                        std::get_if<MandarinPinyinNormalizer::Syllable>(&token)) {
                    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false))
                        fuzz::fail("a syllable the voice cannot spell");
                }
            }
            // A word finds itself or a longer word at its start.
            const auto characters = StringUtils::graphemeClusters(word);
            // Matching from position 0 over the word's own grapheme clusters must cover all of
            // them; a shorter match fails.
            const auto match = lexicon.longestMatch(characters, 0);
            if (!match || match->length != characters.size())
                fuzz::fail("a word does not match itself");
        }
    } catch (const RavareDerIduzi&) {
    }
}

// A pipeline with every part present; the g2pW model scores each reading by the target's token
// position, so every polyphone gets some answer.
const MandarinG2P& pipeline() {
    // Built once, on the first call, as a function-local static, so every phonemize input reuses
    // the same pipeline.
    static const MandarinG2P g2p = [] {
        using platform::ml::FeatureDescription;
        using platform::ml::MultiArray;
        using platform::ml::MultiArrayDataType;
        // The window is both the model's declared input width and the size handed to
        // MandarinG2pwModel, so the two agree.
        constexpr std::int64_t window = 32;
        platform::ml::ModelDescription d;
        for (const char* name : {"input_ids", "attention_mask", "token_type_ids"})
            d.inputDescriptions.push_back(
                FeatureDescription::multiArray(name, {1, window}, MultiArrayDataType::int32));
        d.inputDescriptions.push_back(
            FeatureDescription::multiArray("target_position", {1}, MultiArrayDataType::int32));
        d.outputDescriptions.push_back(
            FeatureDescription::multiArray("logits", {}, MultiArrayDataType::float16));
        auto model = platform::ml::CallableModel::make(
            d, [](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
                const auto position =
                    *in.featureValue("target_position")->multiArrayValue()->dataAs<std::int32_t>();
                MultiArray scores({4}, MultiArrayDataType::float16);
                // The stub marks slot position mod 4 of a four-entry logits array, e.g. target
                // position 6 marks slot 2, so the chosen class depends only on where the character
                // sits.
                scores.setValue(position % 4, 1.0);
                return platform::ml::CallableModel::Features{{"logits", scores}};
            });
        MandarinBertTokenizer::Vocab vocab{{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2},
                                           {"[SEP]", 3}, {"行", 4},    {"长", 5}};
        auto g2pw = std::make_shared<MandarinG2pwModel>(
            model, MandarinBertTokenizer(std::move(vocab)),
            MandarinPolyphoneCatalog("行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n长 ㄔㄤˊ\n长 ㄓㄤˇ\n"), window);
        // The dictionary mixes ordinary entries with odd ones, a reading "xyz" and an empty
        // reading list, so the pipeline meets bad data as well as good.
        MandarinPinyinDict dict(
            {{"银行", {"yín", "háng"}}, {"中华人民", {"zhōng", "huá", "rén", "mín"}}},
            {{U'行', {"xíng", "háng"}},
             {U'长', {"cháng", "zhǎng"}},
             {U'儿', {"ér"}},
             {U'花', {"huā"}},
             {U'一', {"yī"}},
             {U'不', {"bù"}},
             {U'好', {"hǎo", "hào"}},
             {U'坏', {"xyz"}},
             {U'二', {"èr"}},
             {U'空', {}}});
        // Every start and transition score is -1, so the two listed characters differ only by
        // their emissions, which run in opposite orders.
        MandarinJiebaHmmTables tables({-1, -1, -1, -1},
                                      std::vector<std::vector<double>>(4, {-1, -1, -1, -1}),
                                      {{"行", {-1, -2, -3, -4}}, {"长", {-4, -3, -2, -1}}});
        MandarinG2P built(std::move(dict), MandarinJiebaHmm(std::move(tables)), std::move(g2pw));
        // The custom lexicon is set on the built pipeline before it is returned, with one
        // two-character word and one single character.
        built.setCustomLexicon(
            MandarinCustomLexicon(std::unordered_map<std::string, std::vector<std::string>>{
                {"花儿", {"hua1", "@ㄦ5"}}, {"一", {"yi1"}}}));
        return built;
    }();
    return g2p;
}

void phonemize(std::string_view text) {
    try {
        const std::string phonemes = pipeline().phonemize(text);
        // Any input the pipeline accepts, even empty text, must yield some phonemes.
        if (phonemes.empty()) fuzz::fail("empty phonemes returned");
        // Output that is not UTF-8 is a finding only when the input was UTF-8; bad input may give
        // bad output.
        if (!unicode::isValidUtf8(phonemes) && unicode::isValidUtf8(text))
            fuzz::fail("phonemes that are not UTF-8 from UTF-8 text");
    } catch (const RavareDerIduzi&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quietSystemLog();
    // The first byte picks one of eight parsers; cases 0 to 5 write their files into the shared
    // folder below.
    const auto choice = fuzz::choose(data, size, kParsers);
    const auto folder = fuzz::scratchFolder() / "mandarin";
    try {
        switch (choice.parser) {
            case 0:
                dictionary(folder, choice.bytes, false);
                break;
            case 1:
                dictionary(folder, choice.bytes, true);
                break;
            case 2:
                hmm(folder, choice.bytes);
                break;
            case 3:
                vocab(folder, choice.bytes);
                break;
            case 4:
                catalogue(folder, choice.bytes);
                break;
            case 5:
                lexicon(folder, choice.bytes);
                break;
            case 6:
                // The result is discarded; only a throw matters, and any throw reaches the
                // catch-all below.
                MandarinNumberNormalizer::normalize(choice.bytes);
                break;
            default:
                phonemize(choice.bytes);
                break;
        }
    } catch (...) {
        // Each helper catches its own documented errors, so anything arriving here, of any type,
        // is reported.
        fuzz::unexpected("a Mandarin front-end reader");
    }
    return 0;
}
