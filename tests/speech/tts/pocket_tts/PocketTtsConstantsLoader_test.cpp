/*
 * Checks how PocketTtsConstantsLoader reads a language pack and parses voice files, by writing
 * packs into a temporary folder and corrupting single files or safetensors headers. Failures are
 * caught as LoadError and flattened by faultOf into a Fault, so each case can compare kind,
 * message and the expected and actual numbers in one table. Constant files are sized in whole
 * 32-bit floats. Voice files are an 8-byte little-endian header length, a JSON header naming each
 * tensor's dtype, shape and byte span, then the data. The tables walk that path from file size
 * through header to the per-layer cache and offset tensors.
 */
#include "sonaveil/tts/pocket_tts/PocketTtsConstantsLoader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "TempDir.hpp"
#include "tts/pocket_tts/support/PocketTtsTestSupport.hpp"

namespace sonaveil {
namespace pocketttsconstantsloader_test {

using namespace pockettest;
using PocketTtsConstantsLoader::LoadError;
using Kind = LoadError::Kind;

// expected and actual stay 0 for errors that carry no sizes, such as malformed headers.
struct Fault {
    Kind kind;
    std::string message;
    std::int64_t expected = 0;
    std::int64_t actual = 0;
};

// Returns nothing when action finishes; exceptions other than LoadError pass through and fail the
// test.
std::optional<Fault> faultOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const LoadError& error) {
        return Fault{error.kind(), error.message(), error.expected(), error.actual()};
    }
    return std::nullopt;
}

class PocketTtsConstantsLoaderTest : public ::testing::Test {
  protected:
    // The pack and its constants_bin folder live inside the temporary directory, so each test
    // starts from a fresh copy.
    fs::path pack() const { return dir_.path() / "english"; }
    fs::path constants() const { return pack() / "constants_bin"; }
    // Rewrites the whole pack before every test; the argument 3 is the same one embeddingTable(3)
    // is compared against below.
    void SetUp() override { writeLanguagePack(pack(), 3); }

    testsupport::TempDir dir_;
};

TEST_F(PocketTtsConstantsLoaderTest, LoadsAPack) {
    const auto bundle = PocketTtsConstantsLoader::load(pack());
    EXPECT_EQ(bundle.bosEmbedding, std::vector<float>(32, 0.5f));
    EXPECT_EQ(bundle.textEmbedTable, embeddingTable(3));
    EXPECT_EQ(bundle.tokenizer.pieces().size(), smallVocabulary().size());
    // bos_before_voice.bin is optional: when present it yields 1024 floats, and when removed it
    // leaves the field empty instead of failing the load.
    ASSERT_TRUE(bundle.bosBeforeVoice);
    EXPECT_EQ(bundle.bosBeforeVoice->size(), 1024u);
    fs::remove(constants() / "bos_before_voice.bin");
    EXPECT_FALSE(PocketTtsConstantsLoader::load(pack()).bosBeforeVoice);
}

TEST_F(PocketTtsConstantsLoaderTest, FloatFileSizes) {
    struct Case {
        const char* file;
        std::size_t bytes;
        std::optional<std::int64_t> actual;  // none: loads
    };
    // Sizes count whole floats and drop leftover bytes: 131 bytes read as 32 floats and load, 132
    // read as 33 and fail. bos_emb wants 32 floats, while the other two report 1024 as expected;
    // an empty or 3-byte table reports 0.
    const Case cases[] = {
        {"bos_emb.bin", 127, 31},         {"bos_emb.bin", 128, {}},
        {"bos_emb.bin", 131, {}},         {"bos_emb.bin", 132, 33},
        {"text_embed_table.bin", 0, 0},   {"text_embed_table.bin", 3, 0},
        {"text_embed_table.bin", 4096, {}}, {"text_embed_table.bin", 4100, 1025},
        {"bos_before_voice.bin", 4092, 1023},
    };
    for (const Case& c : cases) {
        // Restores the pack first so only this case's file differs from a valid one.
        writeLanguagePack(pack(), 3);
        writeBytes(constants() / c.file, Bytes(c.bytes, 0));
        const auto fault = faultOf([&] { PocketTtsConstantsLoader::load(pack()); });
        if (!c.actual) {
            EXPECT_FALSE(fault) << c.file << " " << c.bytes;
            continue;
        }
        ASSERT_TRUE(fault) << c.file << " " << c.bytes;
        const std::string shortName = fs::path(c.file).stem().string();
        EXPECT_EQ(fault->kind, Kind::invalidSize);
        // The message names the file by its stem, without .bin.
        EXPECT_EQ(fault->message, shortName);
        EXPECT_EQ(fault->expected, shortName == "bos_emb" ? 32 : 1024);
        EXPECT_EQ(fault->actual, *c.actual) << c.file << " " << c.bytes;
    }
}

TEST_F(PocketTtsConstantsLoaderTest, MissingAndCorruptFiles) {
    // A one-byte tokenizer model fails to parse, and the message carries the byte position from
    // the tokenizer's own error.
    writeBytes(constants() / "tokenizer.model", Bytes{0x0b});
    const auto corrupt = faultOf([&] { PocketTtsConstantsLoader::load(pack()); });
    ASSERT_TRUE(corrupt);
    EXPECT_EQ(corrupt->kind, Kind::tokenizerLoadFailed);
    EXPECT_EQ(corrupt->message, "SentencePiece model: invalid data at byte 0");
    // Removals accumulate, so each load reports the first-checked file among those missing:
    // bos_emb is checked before text_embed_table, which is checked before the tokenizer.
    for (const char* file : {"tokenizer.model", "text_embed_table.bin", "bos_emb.bin"}) {
        fs::remove(constants() / file);
        const auto missing = faultOf([&] { PocketTtsConstantsLoader::load(pack()); });
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->kind, Kind::fileNotFound);
        // The tokenizer keeps its full file name in the message, while the .bin files lose the
        // extension.
        EXPECT_EQ(missing->message, std::string(file) == "tokenizer.model"
                                        ? "tokenizer.model"
                                        : fs::path(file).stem().string());
    }
}

TEST_F(PocketTtsConstantsLoaderTest, VoiceNames) {
    // A one-layer voice with sequence length 3, written next to the pack's own files.
    writeBytes(constants() / "x.safetensors", safetensors(voiceTensors(1, 3)));
    const auto alba = PocketTtsConstantsLoader::loadVoice("alba", pack());
    ASSERT_TRUE(alba.cacheSnapshot);
    // A voice file gives a cache snapshot but no audio prompt.
    EXPECT_EQ(alba.cacheSnapshot->layers.size(), 6u);
    EXPECT_EQ(alba.promptLength, 0);
    EXPECT_TRUE(alba.audioPrompt.empty());
    // '../x' reaches the file written above, as its cacheSeqLen of 3 shows.
    EXPECT_EQ(PocketTtsConstantsLoader::loadVoice("../x", pack()).cacheSnapshot->cacheSeqLen, 3);
    // A bare hyphen is refused by name and reported as fileNotFound with its own message.
    const auto hyphen = faultOf([&] { PocketTtsConstantsLoader::loadVoice("-", pack()); });
    ASSERT_TRUE(hyphen);
    EXPECT_EQ(hyphen->kind, Kind::fileNotFound);
    EXPECT_EQ(hyphen->message, "invalid voice name: -");
    const auto absent = faultOf([&] { PocketTtsConstantsLoader::loadVoice("bob", pack()); });
    ASSERT_TRUE(absent);
    // An absent voice reports the file name it looked for.
    EXPECT_EQ(absent->message, "bob.safetensors");
}

TEST(PocketTtsVoiceFile, ReadsLayersInOrder) {
    // parseVoice works on bytes; the name appears in messages as 'v.safetensors'.
    const auto snapshot = PocketTtsConstantsLoader::parseVoice(safetensors(voiceTensors(3, 2)), "v");
    ASSERT_EQ(snapshot.layers.size(), 3u);
    EXPECT_EQ(snapshot.cacheSeqLen, 2);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(snapshot.layers[i].offset, 10 + static_cast<std::int64_t>(i));
        // Each cache holds 2 × 1 × 2 × 16 × 64 = 4096 floats for a sequence length of 2.
        ASSERT_EQ(snapshot.layers[i].cache.size(), 2u * 2 * 16 * 64);
        EXPECT_EQ(snapshot.layers[i].cache[1], static_cast<float>(i) + 0.001f);
    }
}

using Tensors = std::vector<std::pair<std::string, Tensor>>;
using Patch = std::function<void(nlohmann::json&)>;

// Overwrites the first 8 bytes with length, least significant byte first; bytes must already hold
// at least 8.
Bytes withHeaderLength(Bytes bytes, std::uint64_t length) {
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return bytes;
}

// An 8-byte length followed by the header text and no tensor data.
Bytes headerOnly(const std::string& header) {
    Bytes out = withHeaderLength(Bytes(8, 0), header.size());
    out.insert(out.end(), header.begin(), header.end());
    return out;
}

// voiceLayer yields a layer's cache tensor then its offset tensor; picking them by separate index
// lists builds tables whose cache and offset layers disagree.
Tensors layers(std::initializer_list<int> caches, std::initializer_list<int> offsets, std::int64_t s = 2) {
    Tensors out;
    for (const int i : caches) out.push_back(voiceLayer(i, s, 0)[0]);
    for (const int i : offsets) out.push_back(voiceLayer(i, s, 0)[1]);
    return out;
}

// Adds a non-cache tensor under layer 0, a tensor outside the transformer and a cache whose layer
// index is not a number; the parse must skip all three.
Tensors withExtras() {
    Tensors tensors = voiceTensors(2, 2);
    tensors.push_back({"transformer.layers.0.mlp/weight", {"F16", {2}, Bytes(4, 0)}});
    tensors.push_back({"decoder.weight", {"F32", {1}, Bytes(4, 0)}});
    tensors.push_back({"transformer.layers.x.self_attn/cache", {"F32", {1}, Bytes(4, 0)}});
    return tensors;
}

TEST(PocketTtsVoiceFile, HeaderAndLayerTable) {
    const Bytes valid = safetensors(voiceTensors(2, 2));
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<Fault> fault;
    };
    // Builds a valid one-layer file with one extra header entry, so the case fails only on that
    // entry.
    const auto entry = [](const char* key, nlohmann::json value) {
        return safetensors(voiceTensors(1, 2), [=](nlohmann::json& h) { h[key] = value; });
    };
    const std::string c0 = cacheName(0);
    const std::string o0 = offsetName(0);
    // 1ull << 63 is one past the largest int64 and is reported with the file size as actual. A
    // length of 3 in a 10-byte file needs 8 + 3 = 11 bytes. Fractional shape and offsets are
    // truncated rather than refused.
    const Case cases[] = {
        {"seven bytes", Bytes(7, 0), Fault{Kind::invalidSize, "v.safetensors: too small", 8, 7}},
        {"header length above Int.max", withHeaderLength(valid, 1ull << 63),
         Fault{Kind::invalidSize,
               "v.safetensors: header length 9223372036854775808 exceeds Int.max",
               9223372036854775807, static_cast<std::int64_t>(valid.size())}},
        {"header overflow", withHeaderLength(Bytes(10, 0), 3),
         Fault{Kind::invalidSize, "v.safetensors: header overflow", 10, 3}},
        {"array header", headerOnly("[1]"),
         Fault{Kind::malformed, "v.safetensors: header is not a JSON object"}},
        {"extras and metadata ignored", safetensors(withExtras(), [](nlohmann::json& h) {
             // Header keys that are not tensor entries, including __metadata__ holding a number,
             // are ignored.
             h["__metadata__"] = 5;
             h["notes"] = "text";
         }), std::nullopt},
        {"entry without dtype", entry("t", {{"shape", {1}}, {"data_offsets", {0, 0}}}),
         Fault{Kind::malformed, "v.safetensors: malformed entry 't'"}},
        {"three offsets", entry("t", {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {0, 0, 0}}}),
         Fault{Kind::malformed, "v.safetensors: malformed entry 't'"}},
        {"text in shape", entry("t", {{"dtype", "F32"}, {"shape", {"1"}}, {"data_offsets", {0, 0}}}),
         Fault{Kind::malformed, "v.safetensors: bad shape for 't'"}},
        {"text in offsets", entry("t", {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {0, "4"}}}),
         Fault{Kind::malformed, "v.safetensors: bad offsets for 't'"}},
        {"negative span", entry("t", {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {4, 0}}}),
         Fault{Kind::invalidSize, "v.safetensors: negative span for 't'", 4, 0}},
        {"fraction cut off", entry("t", {{"dtype", "F32"}, {"shape", {1.9}}, {"data_offsets", {0.5, 4.7}}}),
         std::nullopt},
        {"no caches", safetensors({{"x", {"F32", {1}, Bytes(4, 0)}}}),
         Fault{Kind::invalidSize, "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0}},
        {"indices differ", safetensors(layers({0, 1}, {0})),
         Fault{Kind::malformed,
               "v.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])"}},
        {"gap", safetensors(layers({0, 2}, {0, 2})),
         Fault{Kind::invalidSize, "v.safetensors: layer indices not contiguous (gap at 1)", 1, 2}},
        {"unexpected cache shape", safetensors(voiceTensors(1, 2), [&](nlohmann::json& h) {
             // Holds the same 4096 floats as the valid [2, 1, 2, 16, 64], but the exact dimensions
             // must match.
             h[c0]["shape"] = {2, 1, 2, 8, 128};
         }), Fault{Kind::malformed, "v.safetensors: unexpected cache shape [2, 1, 2, 8, 128]"}},
        {"cache dtype", safetensors(voiceTensors(1, 2), [&](nlohmann::json& h) { h[c0]["dtype"] = "F16"; }),
         Fault{Kind::malformed, "v.safetensors: layer 0 cache dtype F16 (want F32)"}},
        {"offset dtype", safetensors(voiceTensors(1, 2), [&](nlohmann::json& h) { h[o0]["dtype"] = "I32"; }),
         Fault{Kind::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)"}},
    };
    for (const Case& c : cases) {
        const auto fault = faultOf([&] { PocketTtsConstantsLoader::parseVoice(c.bytes, "v"); });
        // Presence must match before the fields are compared; the printed message helps when an
        // unexpected fault appears.
        ASSERT_EQ(fault.has_value(), c.fault.has_value()) << c.name << ": " << (fault ? fault->message : "");
        if (!fault) continue;
        EXPECT_EQ(fault->kind, c.fault->kind) << c.name;
        EXPECT_EQ(fault->message, c.fault->message) << c.name;
        EXPECT_EQ(fault->expected, c.fault->expected) << c.name;
        EXPECT_EQ(fault->actual, c.fault->actual) << c.name;
    }
}

// Layer 0 has sequence length 125 and layer 1 has 100; the mismatch is reported at layer 1 against
// layer 0's shape.
TEST(PocketTtsVoiceFile, LayerShapesMustAgree) {
    Tensors tensors = voiceLayer(0, 125, 0);
    for (auto& t : voiceLayer(1, 100, 0)) tensors.push_back(std::move(t));
    const auto fault = faultOf([&] { PocketTtsConstantsLoader::parseVoice(safetensors(tensors), "v"); });
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->message,
              "v.safetensors: cache shape mismatch at layer 1 ([2, 1, 100, 16, 64] vs [2, 1, 125, 16, 64])");
}

TEST(PocketTtsVoiceFile, RefusesNumbersThatWouldReachOutsideTheFile) {
    const std::string c0 = cacheName(0);
    const std::string o0 = offsetName(0);
    struct Case {
        const char* name;
        Patch patch;
        Kind kind;
        std::string message;
    };
    // Values that do not fit a non-negative 64-bit integer are bad shape or bad offsets. An
    // in-range end past the file counts as an overflow, and an offset tensor spanning 4 bytes is
    // refused by size.
    const Case cases[] = {
        {"shape 1e300", [&](nlohmann::json& h) { h[c0]["shape"] = {2, 1, 1e300, 16, 64}; },
         Kind::malformed, "v.safetensors: bad shape for '" + c0 + "'"},
        {"negative shape", [&](nlohmann::json& h) { h[c0]["shape"] = {2, 1, -2, 16, 64}; },
         Kind::malformed, "v.safetensors: bad shape for '" + c0 + "'"},
        {"offset 1e300", [&](nlohmann::json& h) { h[c0]["data_offsets"] = {0, 1e300}; },
         Kind::malformed, "v.safetensors: bad offsets for '" + c0 + "'"},
        {"negative begin", [&](nlohmann::json& h) { h[o0]["data_offsets"][0] = -8; },
         Kind::malformed, "v.safetensors: bad offsets for '" + o0 + "'"},
        {"end near Int.max", [&](nlohmann::json& h) { h[c0]["data_offsets"] = {0, 9223372036854775800}; },
         Kind::invalidSize, "v.safetensors: tensor '" + c0 + "' overflows file"},
        {"offset of 4 bytes", [&](nlohmann::json& h) {
             // Ends the offset tensor 4 bytes after its start.
             h[o0]["data_offsets"][1] = h[o0]["data_offsets"][0].get<std::int64_t>() + 4;
         }, Kind::invalidSize, "v.safetensors: layer 0 offset span"},
    };
    for (const Case& c : cases) {
        const Bytes bytes = safetensors(voiceTensors(1, 2), c.patch);
        const auto fault = faultOf([&] { PocketTtsConstantsLoader::parseVoice(bytes, "v"); });
        ASSERT_TRUE(fault) << c.name;
        EXPECT_EQ(fault->kind, c.kind) << c.name;
        EXPECT_EQ(fault->message, c.message) << c.name;
    }
    // The layer offset must lie in [0, 512] inclusive: -1 and 513 fail, while 512 loads.
    for (const std::int64_t position : {-1LL, 513LL}) {
        const Bytes bytes = safetensors(voiceLayer(0, 2, position));
        const auto fault = faultOf([&] { PocketTtsConstantsLoader::parseVoice(bytes, "v"); });
        ASSERT_TRUE(fault) << position;
        EXPECT_EQ(fault->message, "v.safetensors: layer 0 offset " + std::to_string(position) +
                                      " outside [0, 512]");
    }
    EXPECT_EQ(PocketTtsConstantsLoader::parseVoice(safetensors(voiceLayer(0, 2, 512)), "v")
                  .layers[0].offset, 512);
}

}  // namespace pocketttsconstantsloader_test
}  // namespace sonaveil
