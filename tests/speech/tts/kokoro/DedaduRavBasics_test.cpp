// The Kokoro engine's shared values: error texts, variants and stages, voice packs and their
// style rows, voice names, the vocabulary and its encoder.
#include <gtest/gtest.h>

#include <cstring>

#include "TempDir.hpp"
#include "sonaveil/foundation/DecodingError.hpp"
#include "sonaveil/tts/kokoro/DedaduRavResources.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"
#include "tts/kokoro/DedaduRavTestSupport.hpp"

namespace sonaveil::kokorotest::basics_test {
namespace {

using Kind = RavareDerIduzi::Kind;

// Each factory must yield its own kind and the exact what() text. Arguments are embedded verbatim,
// so an empty detail leaves the message ending in a colon and a space. predictionFailed takes its
// detail from the wrapped exception's what().
TEST(DedaduRavError, DescribesEveryCase) {
    const struct {
        RavareDerIduzi error;
        Kind kind;
        const char* text;
    } cases[] = {
        {RavareDerIduzi::modelNotLoaded("KokoroAlbert.mlmodelc"), Kind::modelNotLoaded,
         "DedaduRav model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first."},
        {RavareDerIduzi::downloadFailed("Invalid voice name: "), Kind::downloadFailed,
         "DedaduRav download failed: Invalid voice name: "},
        {RavareDerIduzi::vocabMissing("/m/vocab.json"), Kind::vocabMissing,
         "DedaduRav vocab.json not found at /m/vocab.json."},
        {RavareDerIduzi::vocabParseFailed("/m/vocab.json", "expected top-level JSON object"),
         Kind::vocabParseFailed,
         "DedaduRav vocab.json at /m/vocab.json is malformed: expected top-level JSON object"},
        {RavareDerIduzi::voicePackMissing("/m/af.bin"), Kind::voicePackMissing,
         "DedaduRav voice pack not found at /m/af.bin."},
        {RavareDerIduzi::invalidVoicePack("x"), Kind::invalidVoicePack,
         "DedaduRav voice pack is invalid: x"},
        {RavareDerIduzi::phonemeSequenceTooLong(511), Kind::phonemeSequenceTooLong,
         "DedaduRav phoneme sequence has 511 characters (max 510)."},
        {RavareDerIduzi::inputProcessingFailed("(empty input)"), Kind::inputProcessingFailed,
         "DedaduRav input processing failed: (empty input)"},
        {RavareDerIduzi::acousticFramesExceedCap(2001, 2000), Kind::acousticFramesExceedCap,
         "DedaduRav PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input."},
        {RavareDerIduzi::predictionFailed("noise",
                                          std::make_exception_ptr(std::runtime_error("no memory"))),
         Kind::predictionFailed, "DedaduRav stage 'noise' failed: no memory"},
        {RavareDerIduzi::unexpectedOutputShape("postAlbert", "MLMultiArray for 't_en'", "nil"),
         Kind::unexpectedOutputShape,
         "DedaduRav stage 'postAlbert' returned unexpected shape (expected MLMultiArray for "
         "'t_en', got nil)."},
        {RavareDerIduzi::audioConversionFailed("too long"), Kind::audioConversionFailed,
         "DedaduRav audio conversion failed: too long"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

// Raw values match case-sensitively, so "English" and "Tail" give nullopt. The stage list has a
// fixed order, so index k pairs raws[k] with bundles[k], and each raw value must map back to the
// same stage.
TEST(DedaduRavTypes, RawValuesAreExact) {
    EXPECT_EQ(dedaduRavVariantFromRawValue("english"), DedaduRavVariant::english);
    EXPECT_EQ(dedaduRavVariantFromRawValue("mandarin"), DedaduRavVariant::mandarin);
    EXPECT_EQ(dedaduRavVariantFromRawValue("English"), std::nullopt);
    EXPECT_EQ(defaultVoice(DedaduRavVariant::english), "af_heart");
    EXPECT_EQ(defaultVoice(DedaduRavVariant::mandarin), "zf_001");
    const char* raws[] = {"albert", "postAlbert", "alignment", "prosody",
                          "noise",  "vocoder",    "tail"};
    const char* bundles[] = {"KokoroAlbert.mlmodelc",    "KokoroPostAlbert.mlmodelc",
                             "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc",
                             "KokoroNoise.mlmodelc",     "KokoroVocoder.mlmodelc",
                             "KokoroTail.mlmodelc"};
    for (std::size_t k = 0; k < 7; ++k) {
        const DedaduRavStage stage = allDedaduRavStages()[k];
        EXPECT_EQ(toRawValue(stage), raws[k]);
        EXPECT_EQ(modelFileName(stage), bundles[k]);
        EXPECT_EQ(dedaduRavStageFromRawValue(raws[k]), stage);
    }
    EXPECT_EQ(dedaduRavStageFromRawValue("Tail"), std::nullopt);
}

// Only 522240 bytes, which is 130560 floats of 4 bytes, will load. Divisibility by 4 is checked
// before the element count: 522241 reports the multiple rule, while 522236 and 522244 report
// 130559 and 130561 elements.
TEST(DedaduRavVoicePackFile, LoadsOnlyTheExactSize) {
    testsupport::TempDir dir;
    const std::string good = voicePackBytes();
    const struct {
        std::size_t size;
        const char* error;  // null: loads
    } cases[] = {
        {522240, nullptr},
        {522241,
         "DedaduRav voice pack is invalid: file size 522241 is not a multiple of "
         "sizeof(Float)=4"},
        {522236, "DedaduRav voice pack is invalid: expected 130560 fp32 elements, got 130559"},
        {522244, "DedaduRav voice pack is invalid: expected 130560 fp32 elements, got 130561"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.path() / (std::to_string(c.size) + ".bin");
        std::string bytes = good;
        // Smaller sizes cut the fixture short and larger ones pad it with zero bytes, so the cases
        // differ only in length.
        bytes.resize(c.size, '\0');
        writeFileBytes(file, bytes);
        if (!c.error) {
            const auto pack = DedaduRavVoicePack::contentsOf(file);
            // Index 256 holds 1.0 in the fixture bytes, which checks that the loaded floats are
            // the file's content and not just the right count.
            EXPECT_EQ(pack.storage()[256], 1.0f);
            continue;
        }
        const auto e = caughtError([&] { DedaduRavVoicePack::contentsOf(file); });
        EXPECT_EQ(e.kind(), Kind::invalidVoicePack);
        EXPECT_STREQ(e.what(), c.error) << c.size;
    }
    // A missing path gives voicePackMissing, with the path in the text.
    const auto missing = caughtError([&] { DedaduRavVoicePack::contentsOf(dir.path() / "none.bin"); });
    EXPECT_STREQ(
        missing.what(),
        ("DedaduRav voice pack not found at " + (dir.path() / "none.bin").string() + ".").c_str());
    // A folder in its place is refused, not read.
    fs::create_directories(dir.path() / "folder.bin");
    // A folder raises std::system_error rather than a RavareDerIduzi, so a caller that catches
    // only the engine's error type will not see it.
    EXPECT_THROW(DedaduRavVoicePack::contentsOf(dir.path() / "folder.bin"), std::system_error);
    // The in-memory constructor applies the same element-count rule and reports 3 against 130560.
    const auto shortStorage = caughtError([] { DedaduRavVoicePack(std::vector<float>(3)); });
    EXPECT_STREQ(shortStorage.what(),
                 "DedaduRav voice pack is invalid: expected 130560 fp32 elements, got 3");
}

// The cases fix the row as the phoneme count minus one, clamped to 0..509. Counts 0, 1 and -5 pick
// row 0, count 2 picks row 1, and 510 and 600 pick row 509. Each half of a row is 128 values;
// timbre holds the row number and styleS holds 1000 plus it. Checking both the front and back of
// each half catches a misplaced slice.
TEST(DedaduRavVoicePackFile, PicksTheStyleRowOfThePhonemeCount) {
    std::vector<float> storage(DedaduRavVoicePack::valueCount);
    std::memcpy(storage.data(), voicePackBytes().data(), storage.size() * sizeof(float));
    const DedaduRavVoicePack pack(storage);
    const struct {
        std::int64_t count;
        float row;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {510, 509}, {600, 509}, {-5, 0}};
    for (const auto& c : cases) {
        const auto style = pack.styleVectors(c.count);
        ASSERT_EQ(style.styleS.size(), 128u);
        ASSERT_EQ(style.styleTimbre.size(), 128u);
        EXPECT_EQ(style.styleTimbre.front(), c.row) << c.count;
        EXPECT_EQ(style.styleTimbre.back(), c.row) << c.count;
        EXPECT_EQ(style.styleS.front(), 1000 + c.row) << c.count;
        EXPECT_EQ(style.styleS.back(), 1000 + c.row) << c.count;
    }
}

// Parsing keeps only single-character keys with integer ids. "ab" is too long, and the string "7"
// and the fraction 2.5 are dropped, but the negative -3 is kept. Encoding puts a 0 at each end and
// skips characters missing from the map. So "ab" gives {0, 5, 0}, and both "zzz" and the empty
// string give {0, 0}.
TEST(DedaduRavVocabulary, TakesSingleCharacterKeysWithIntegerIds) {
    const DedaduRavVocab vocab = DedaduRavVocab::parse(
        R"({"a": 5, "ab": 6, "b": "7", "ʧ": 8, "é": 9, "👍🏽": 10, " ": 16, "c": 2.5,
            "d": -3})",
        "/m/vocab.json");
    // "é" as e + U+0301 and the skin-toned emoji are one character each.
    EXPECT_EQ(vocab.map(),
              (DedaduRavVocab::Map{
                  {"a", 5}, {"ʧ", 8}, {"é", 9}, {"👍🏽", 10}, {" ", 16}, {"d", -3}}));

    const struct {
        std::string phonemes;
        std::vector<std::int32_t> ids;
    } cases[] = {
        {"", {0, 0}},
        {"ab", {0, 5, 0}},
        {"a ʧé👍🏽", {0, 5, 16, 8, 9, 10, 0}},
        {"zzz", {0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(vocab.encode(c.phonemes), c.ids) << c.phonemes;

    // The limit is 510 characters, which gives 512 ids with the two zeros; 511 characters throws
    // phonemeSequenceTooLong.
    EXPECT_EQ(vocab.encode(std::string(510, 'a')).size(), 512u);
    EXPECT_STREQ(caughtError([&] { vocab.encode(std::string(511, 'a')); }).what(),
                 "DedaduRav phoneme sequence has 511 characters (max 510).");
    // Counted in characters, not bytes: 510 two-byte characters pass.
    std::string wide;
    for (int k = 0; k < 510; ++k) wide += "ʧ";
    EXPECT_EQ(vocab.encode(wide).size(), 512u);
}

// A missing file is vocabMissing. A non-object top level is vocabParseFailed, and so is an id of
// 4294967296, which is beyond the 32-bit range. Truncated JSON throws DecodingError from the
// parser, not the engine's error. Each write replaces the file, so the last load sees only {"a":
// 3}.
TEST(DedaduRavVocabulary, RefusesFilesOfAnotherShape) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "vocab.json";
    const auto missing = caughtError([&] { DedaduRavVocab::load(file); });
    EXPECT_STREQ(missing.what(),
                 ("DedaduRav vocab.json not found at " + file.string() + ".").c_str());
    writeFileBytes(file, R"([1, 2])");
    EXPECT_STREQ(caughtError([&] { DedaduRavVocab::load(file); }).what(),
                 ("DedaduRav vocab.json at " + file.string() +
                  " is malformed: expected top-level JSON object")
                     .c_str());
    writeFileBytes(file, R"({"a": 4294967296})");
    EXPECT_EQ(caughtError([&] { DedaduRavVocab::load(file); }).kind(), Kind::vocabParseFailed);
    writeFileBytes(file, R"({"a": )");
    EXPECT_THROW(DedaduRavVocab::load(file), DecodingError);
    writeFileBytes(file, R"({"a": 3})");
    EXPECT_EQ(DedaduRavVocab::load(file).map().at("a"), 3);
}

// Any character that is not a letter, digit or underscore is dropped, including slashes, dots,
// dashes and spaces. Non-ASCII letters such as ö stay, and a name made only of dashes becomes
// empty.
TEST(DedaduRavVoiceName, KeepsLettersNumbersAndUnderscores) {
    const struct {
        const char* name;
        const char* sanitized;
    } cases[] = {{"../af_heart", "af_heart"},
                 {"--", ""},
                 {"", ""},
                 {"zf_001", "zf_001"},
                 {"vö/ix 2", "vöix2"}};
    for (const auto& c : cases)
        EXPECT_EQ(DedaduRavResourceDownloader::sanitizedVoiceName(c.name), c.sanitized) << c.name;
}

}  // namespace
}  // namespace sonaveil::kokorotest::basics_test
