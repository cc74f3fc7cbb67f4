// Supertonic-3 error texts, tensor builders, "tts.json" and voice-style files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "sonaveil/foundation/DecodingError.hpp"
#include "tts/supertonic/Supertonic3TestSupport.hpp"

namespace sonaveil::supertonictest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;


// Every factory's what() text is pinned word for word. unsupportedLanguage follows the rejected
// code with the whole list of available codes, so adding, removing or reordering a language
// changes this test.
TEST(Supertonic3ErrorTest, EveryCaseHasItsText) {
    // The available language codes in the exact order the message must print them, joined by comma
    // and space and ending with "na".
    const std::string all =
        "en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, hu, id, it, lt, lv, nl, pl, "
        "pt, ro, ru, sk, sl, sv, tr, uk, vi, na";
    // textTooLong takes the actual length first and the maximum second (120 over a limit of 110).
    // voiceStyleShapeMismatch formats integer dimension lists as "[1, 50, 256]".
    // invalidTensorShape takes both shapes as ready-made strings and prints them unchanged.
    const std::vector<std::pair<Supertonic3Error, std::string>> cases = {
        {Supertonic3Error::modelFileNotFound("Vocoder.mlmodelc"),
         "Supertonic3 model file not found: Vocoder.mlmodelc"},
        {Supertonic3Error::corruptedModel("Vocoder.mlmodelc", "bad"),
         "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad)"},
        {Supertonic3Error::downloadFailed("offline"), "Supertonic3 download failed: offline"},
        {Supertonic3Error::unsupportedLanguage("xx"),
         "Supertonic3 unsupported language 'xx'. Available: " + all},
        {Supertonic3Error::voiceStyleLoadFailed("/v/F2.json", "gone"),
         "Supertonic3 voice style load failed at /v/F2.json: gone"},
        {Supertonic3Error::voiceStyleShapeMismatch("style_ttl", {1, 50, 256}, {50, 256}),
         "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]"},
        {Supertonic3Error::unicodeIndexerLoadFailed("x"),
         "Supertonic3 unicode_indexer.json load failed: x"},
        {Supertonic3Error::configLoadFailed("x"), "Supertonic3 tts.json load failed: x"},
        {Supertonic3Error::textTooLong(120, 110),
         "Supertonic3 input chunk has 120 chars; max chunk length is 110."},
        {Supertonic3Error::inferenceFailed("vocoder", "boom"),
         "Supertonic3 vocoder inference failed: boom"},
        {Supertonic3Error::invalidTensorShape("tensor", "[1, 128]", "len=3"),
         "Supertonic3 tensor tensor shape mismatch: expected [1, 128], got len=3"},
        {Supertonic3Error::notInitialized(),
         "Supertonic3 manager has not been initialized. Call initialize() first."},
        {Supertonic3Error::emptyText(), "Supertonic3 received empty text after normalization."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
}

// The builders take the flat values first and the shape second. They throw invalidTensorShape
// whenever the value count differs from the product of the dimensions.
TEST(Supertonic3MultiArrayTest, BuildersCheckTheCountAgainstTheShape) {
    // Six values fill shape [1, 2, 3] because 1 * 2 * 3 = 6, laid out row-major.
    const auto array = Supertonic3MultiArray::makeFloat32({1, 2, 3, 4, 5, 6}, {1, 2, 3});
    EXPECT_EQ(array.shape(), (platform::ml::Shape{1, 2, 3}));
    // Index {0, 1, 2} is the last element: its offset is 0 * 6 + 1 * 3 + 2 = 5, the sixth value,
    // which is 6.
    const std::int64_t last[] = {0, 1, 2};
    EXPECT_EQ(array.value(last), 6.0);
    // An empty shape is a scalar: its dimension product is 1, so it holds exactly one value, read
    // at flat index 0.
    EXPECT_EQ(Supertonic3MultiArray::makeFloat32({7}, {}).value(0), 7.0);

    struct Case {
        std::function<void()> build;
        std::string text;
    };
    // The message gives the expected count, the shape and the count received. For an empty shape
    // one value is expected and two are given. For [1, 128], 127 values are one short of 1 * 128.
    const std::vector<Case> cases = {
        {[] { Supertonic3MultiArray::makeInt32({1, 2, 3, 4, 5}, {1, 6}); },
         "Supertonic3 makeInt32 tensor shape mismatch: expected 6 (shape [1, 6]), got 5"},
        {[] { Supertonic3MultiArray::makeFloat32({1, 2}, {}); },
         "Supertonic3 makeFloat32 tensor shape mismatch: expected 1 (shape []), got 2"},
        {[] { Supertonic3MultiArray::makeFloat32(std::vector<float>(127), {1, 128}); },
         "Supertonic3 makeFloat32 tensor shape mismatch: expected 128 (shape [1, 128]), got 127"},
    };
    for (const Case& c : cases) {
        const auto e = errorOf(c.build);
        // The captured error must carry the invalidTensorShape kind as well as the exact text.
        EXPECT_EQ(e.kind(), Supertonic3Error::Kind::invalidTensorShape);
        EXPECT_EQ(e.what(), c.text);
    }
}

// toFloatArray turns half, int32 and double storage into floats. The test values (0.5, -2, 3, -4,
// 1.25, -8.5) are exact in every one of these types, so plain equality holds.
TEST(Supertonic3MultiArrayTest, ToFloatArrayReadsEveryElementType) {
    MultiArray half({2}, MultiArrayDataType::float16);
    half.setValue(0, 0.5);
    half.setValue(1, -2.0);
    MultiArray ints({2}, MultiArrayDataType::int32);
    ints.setValue(0, 3);
    ints.setValue(1, -4);
    MultiArray doubles({2}, MultiArrayDataType::float64);
    doubles.setValue(0, 1.25);
    doubles.setValue(1, -8.5);
    EXPECT_THAT(Supertonic3MultiArray::toFloatArray(half), ElementsAre(0.5f, -2.0f));
    EXPECT_THAT(Supertonic3MultiArray::toFloatArray(ints), ElementsAre(3.0f, -4.0f));
    EXPECT_THAT(Supertonic3MultiArray::toFloatArray(doubles), ElementsAre(1.25f, -8.5f));

    // Two rows of two with a gap of two between rows: the gap is no value.
    std::vector<float> storage = {1, 2, 99, 99, 3, 4};
    // External storage with strides {4, 1}: row r starts at element r * 4, so element (1, 0) is
    // storage[4], which is 3. The two 99s at indices 2 and 3 must be skipped, so the buffer cannot
    // be copied flat.
    const MultiArray strided(storage.data(), {2, 2}, MultiArrayDataType::float32, {4, 1});
    EXPECT_THAT(Supertonic3MultiArray::toFloatArray(strided), ElementsAre(1, 2, 3, 4));
}

// decode accepts tts.json only when all four integers are present, whole and inside their bounds.
// Anything else throws DecodingError.
TEST(Supertonic3ConfigTest, DecodesOnlyCompleteInRangeIntegers) {
    // These four values decode equal to defaultConfig, which pins the defaults at 44100 Hz, base
    // chunk 512, compress factor 6 and latent dim 24.
    EXPECT_EQ(Supertonic3Config::decode(
                  R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})"),
              Supertonic3Config::defaultConfig());
    // Unknown keys such as "version" at the top and "x" inside "ae" are ignored rather than
    // rejected.
    const auto custom = Supertonic3Config::decode(
        R"({"version":"3","ae":{"sample_rate":24000,"base_chunk_size":512,"x":1},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})");
    EXPECT_EQ(custom.ae.sampleRate, 24000);
    // encode round-trips through decode. It writes only the four known fields in a fixed order, so
    // the ignored keys are gone from its output.
    EXPECT_EQ(Supertonic3Config::decode(custom.encode()), custom);
    EXPECT_EQ(custom.encode(),
              R"({"ae":{"sample_rate":24000,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})");

    // Each document breaks one rule: latent_dim missing, zero sample rate, zero chunk size,
    // compress factor 65, latent dim 4097, sample rate 192001, a fractional sample rate, an array
    // where an object belongs, and text that is not JSON.
    for (const char* bad : {
             R"({"ae":{"sample_rate":24000,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6}})",
             R"({"ae":{"sample_rate":0,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":44100,"base_chunk_size":0},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":65,"latent_dim":24}})",
             R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":4097}})",
             R"({"ae":{"sample_rate":192001,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":44100.5,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":[],"ttl":{}})",
             "not json",
         }) {
        // The document is streamed into the failure message so a failing case names its input.
        EXPECT_THROW(Supertonic3Config::decode(bad), DecodingError) << bad;
    }
}

// The style name is the file name with only its last extension removed: "F2.json" gives "F2",
// "my.voice.json" gives "my.voice", and "plain" stays whole.
TEST(Supertonic3VoiceStyleTest, LoadsNamedFlattenedStyles) {
    testsupport::TempDir dir;
    writeFile(dir.path() / "voices" / "F2.json", voiceStyleJson());
    const auto style = Supertonic3VoiceStyle::load(dir.path() / "voices" / "F2.json");
    EXPECT_EQ(style.name, "F2");
    // Both tensors are flattened: style_ttl is 1 * 50 * 256 = 12800 values and style_dp is 1 * 8 *
    // 16 = 128.
    EXPECT_EQ(style.ttlValues.size(), 12800u);
    EXPECT_EQ(style.dpValues.size(), 128u);
    EXPECT_EQ(style.ttlDims, (std::vector<std::int64_t>{1, 50, 256}));

    writeFile(dir.path() / "my.voice.json", voiceStyleJson());
    EXPECT_EQ(Supertonic3VoiceStyle::load(dir.path() / "my.voice.json").name, "my.voice");
    writeFile(dir.path() / "plain", voiceStyleJson());
    EXPECT_EQ(Supertonic3VoiceStyle::load(dir.path() / "plain").name, "plain");
    // A value short of the shape still loads; the tensor builder rejects it later.
    writeFile(dir.path() / "short.json", voiceStyleJson(49));
    // 49 rows of 256 give 12544 values, 256 short of the declared dims.
    EXPECT_EQ(Supertonic3VoiceStyle::load(dir.path() / "short.json").ttlValues.size(), 12544u);
}

// Wrong dims name the tensor and both shapes. Flat data where nesting is expected, a missing
// style_dp, or truncated JSON all become load failures that carry the file path and "decode: ".
TEST(Supertonic3VoiceStyleTest, BadFilesFailWithTheirReason) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "v.json";
    const std::string path = file.string();
    struct Case {
        std::string content;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {voiceStyleJson(50, {50, 256}, {8, 16}),
         "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]"},
        {voiceStyleJson(50, {1, 50, 256}, {1, 16, 8}),
         "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]"},
        {R"({"style_ttl":{"data":[1,2],"dims":[1,50,256],"type":"f"},"style_dp":{"data":[[[1]]],"dims":[1,8,16],"type":"f"}})",
         "Supertonic3 voice style load failed at " + path + ": decode: "},
        {R"({"style_ttl":{"data":[[[1]]],"dims":[1,50,256],"type":"f"}})",
         "Supertonic3 voice style load failed at " + path + ": decode: "},
        {"{", "Supertonic3 voice style load failed at " + path + ": decode: "},
    };
    for (const Case& c : cases) {
        writeFile(file, c.content);
        // Only prefixes are compared, since the text after "decode: " comes from the JSON decoder.
        EXPECT_THAT(errorOf([&] { Supertonic3VoiceStyle::load(file); }).what(), StartsWith(c.prefix))
            << c.content;
    }
    // A missing file reports the voiceStyleLoadFailed kind.
    EXPECT_EQ(errorOf([&] { Supertonic3VoiceStyle::load(dir.path() / "none.json"); }).kind(),
              Supertonic3Error::Kind::voiceStyleLoadFailed);
    // A folder is no voice file (and is not read as an empty one).
    EXPECT_THAT(errorOf([&] { Supertonic3VoiceStyle::load(dir.path()); }).what(),
                HasSubstr("voice style load failed at " + dir.path().string() + ": "));
}

}  // namespace
}  // namespace sonaveil::supertonictest
