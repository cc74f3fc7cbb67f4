/*
 * Builds on-disk fixtures for the Magpie tests. npyBytes encodes version-1 NumPy files in three
 * element types, and writeNpy fills them with a repeating pattern. The writers built on these lay
 * out a small constants folder, a repository of tiny compiled models and tokenizer tables. Element
 * i of each tensor is base + i % 5, and every writer passes its own base, so each expected number
 * in a test can be traced by hand. writeBytes creates any missing parent folder before writing, so
 * the writers need no set-up order.
 */
#pragma once
// Fixtures of the Magpie tests: NumPy files of the three element types, a small constants
// folder (configuration, speakers, audio embeddings, local transformer) and tokenizer files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accel/Half.hpp"
#include "sonaveil/tts/magpie/MagpieConstants.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"

namespace sonaveil::magpietest {

namespace fs = std::filesystem;

// Selects both the NumPy descr string ('<f4', '<f2' or '<i4') and how npyBytes encodes each value.
enum class NpyType { float32, float16, int32 };

// A version-1 .npy file of `shape` holding `values` (whole numbers for int32).
inline std::string npyBytes(const std::vector<std::int64_t>& shape, const std::vector<float>& values,
                            NpyType type = NpyType::float32) {
    const char* descr = type == NpyType::float32 ? "<f4" : type == NpyType::float16 ? "<f2" : "<i4";
    std::string dims;
    // Each dimension is followed by ", ", and the last one is cut only for two or more dimensions.
    // So {256} gives "(256, )", a valid one-element tuple, {3, 4} gives "(3, 4)" and an empty
    // shape gives "()".
    for (const std::int64_t d : shape) dims += std::to_string(d) + ", ";
    if (shape.size() > 1) dims.erase(dims.size() - 2);
    std::string header = std::string("{'descr': '") + descr +
                         "', 'fortran_order': False, 'shape': (" + dims + "), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    // The padding above makes the 10 bytes of magic, version and length, plus the header and this
    // newline, a multiple of 64. The newline is counted in the length written next.
    header += '\n';
    std::string out = "\x93NUMPY";
    out += '\x01';
    out += '\x00';
    // Header length as a 16-bit little-endian value, low byte first.
    out += static_cast<char>(header.size() & 0xFF);
    out += static_cast<char>(header.size() >> 8);
    out += header;
    for (const float v : values) {
        if (type == NpyType::float32) {
            char b[4];
            std::memcpy(b, &v, 4);
            out.append(b, 4);
        } else if (type == NpyType::float16) {
            // Halves are stored low byte first, matching '<f2'.
            const std::uint16_t h = platform::accel::floatToHalf(v);
            out += static_cast<char>(h & 0xFF);
            out += static_cast<char>(h >> 8);
        } else {
            // static_cast truncates toward zero, so 2.7 would become 2; writeNpy only passes whole
            // numbers.
            const auto i = static_cast<std::int32_t>(v);
            char b[4];
            std::memcpy(b, &i, 4);
            out.append(b, 4);
        }
    }
    return out;
}

inline void writeBytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // Binary mode keeps the magic byte and '\n' unchanged; the temporary stream flushes and closes
    // at the end of the statement.
    std::ofstream(file, std::ios::binary) << bytes;
}

// A tensor whose element i is `base + i % 5` (exact in every element type).
inline void writeNpy(const fs::path& file, const std::vector<std::int64_t>& shape, float base = 0,
                     NpyType type = NpyType::float32) {
    // count is the product of the dimensions, so an empty shape gives one element.
    std::int64_t count = 1;
    for (const std::int64_t d : shape) count *= d;
    std::vector<float> values(static_cast<std::size_t>(count));
    // For example, shape {3, 4} with base 10 gives 12 values: 10, 11, 12, 13, 14, 10, 11 and so
    // on. Small whole numbers like these are exact in float16 as well.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = base + static_cast<float>(i % 5);
    writeBytes(file, npyBytes(shape, values, type));
}

// The small configuration of the fixtures.
struct SmallConfig {
    // These defaults feed every writer that takes a SmallConfig, and smallConfigJson writes the
    // same values into constants.json.
    std::int64_t dModel = 4;
    std::int64_t numCodebooks = 2;
    std::int64_t numCodes = 8;
    std::int64_t contextLength = 3;
};

// Only the four SmallConfig fields vary. Layer count, heads, head_dim, cache and text lengths and
// the audio BOS/EOS ids are fixed.
inline std::string smallConfigJson(const SmallConfig& c = {}) {
    return nlohmann::json{{"d_model", c.dModel},
                          {"num_decoder_layers", 2},
                          {"num_heads", 2},
                          {"head_dim", 4},
                          {"num_codebooks", c.numCodebooks},
                          {"num_codes_per_codebook", c.numCodes},
                          {"max_cache_length", 16},
                          {"max_text_length", 256},
                          {"audio_bos_id", 5},
                          {"audio_eos_id", 6},
                          {"speaker_context_length", c.contextLength}}
        .dump();
}

// Speaker i holds 10 × i + (element % 5); audio embedding k holds 100 + 10 × k + ...
inline void writeEmbeddings(const fs::path& folder, const SmallConfig& c = {},
                            NpyType type = NpyType::float32) {
    namespace F = MagpieConstants::Files;
    // Five speaker files, i = 0 to 4, each {contextLength, dModel}, which is {3, 4} by default.
    // Speaker 2 therefore holds 20, 21, 22, 23, 24, 20 and so on.
    for (int i = 0; i < 5; ++i)
        writeNpy(folder / F::speakerFile(i), {c.contextLength, c.dModel}, 10.0f * i, type);
    // One audio embedding per codebook, shaped {numCodes, dModel}. With the defaults, codebook 1
    // is an {8, 4} tensor starting at 110.
    for (std::int64_t k = 0; k < c.numCodebooks; ++k)
        writeNpy(folder / F::audioEmbeddingFile(k), {c.numCodes, c.dModel}, 100.0f + 10.0f * k,
                 type);
}

// The local transformer's files (the large ones as float16, to keep the fixture small).
inline void writeLocalTransformer(const fs::path& folder, const SmallConfig& c = {},
                                  bool trailingOne = false) {
    namespace LT = MagpieConstants::Files::LocalTransformer;
    // Only the input projection ({256, dModel}) and the per-codebook output layers ({numCodes,
    // 256}) depend on SmallConfig. The other widths are fixed at 256, with a 1024-wide
    // feed-forward.
    const fs::path dir = folder / LT::localTransformerDirectory;
    writeNpy(dir / LT::inProjWeightFile, {256, c.dModel});
    writeNpy(dir / LT::inProjBiasFile, {256}, 1);
    writeNpy(dir / LT::posEmbFile, {10, 256}, 2, NpyType::float16);
    writeNpy(dir / LT::norm1WeightFile, {256}, 3);
    writeNpy(dir / LT::norm2WeightFile, {256}, 4);
    writeNpy(dir / LT::saQkvWeightFile, {768, 256}, 5, NpyType::float16);
    writeNpy(dir / LT::saOWeightFile, {256, 256}, 6, NpyType::float16);
    std::vector<std::int64_t> conv1 = {1024, 256}, conv2 = {256, 1024};
    // trailingOne appends a size-1 dimension to both convolution weights, giving {1024, 256, 1}
    // and {256, 1024, 1}.
    if (trailingOne) {
        conv1.push_back(1);
        conv2.push_back(1);
    }
    writeNpy(dir / LT::ffnConv1WeightFile, conv1, 7, NpyType::float16);
    writeNpy(dir / LT::ffnConv2WeightFile, conv2, 8, NpyType::float16);
    // Output weights and biases use bases 20 + k and 30 + k. For example, codebook 1's eight
    // biases are 31, 32, 33, 34, 35, 31, 32, 33.
    for (std::int64_t k = 0; k < c.numCodebooks; ++k) {
        writeNpy(dir / LT::outProjWeightFile(k), {c.numCodes, 256}, 20.0f + k, NpyType::float16);
        writeNpy(dir / LT::outProjBiasFile(k), {c.numCodes}, 30.0f + k);
    }
}

// A complete small constants folder with "tokenizer_metadata.json" giving `eos`.
inline void writeConstantsFolder(const fs::path& folder, const SmallConfig& c = {}, int eos = 99) {
    writeBytes(folder / "constants.json", smallConfigJson(c));
    // eos defaults to 99, which the end-to-end test reads back as textEosId.
    writeBytes(folder / "tokenizer_metadata.json", "{\"eos_token_id\": " + std::to_string(eos) + "}");
    writeEmbeddings(folder, c);
    // The embeddings here use the default float32 type.
    writeLocalTransformer(folder, c);
}

// Runs f and returns the MagpieError it throws; any other exception propagates. If f returns
// normally, ADD_FAILURE marks the test failed without stopping it, and notInitialized() is
// returned so the caller still has an error to inspect.
template <typename F>
MagpieError magpieErrorOf(F&& f) {
    try {
        f();
    } catch (const MagpieError& e) {
        return e;
    }
    ADD_FAILURE() << "no MagpieError";
    return MagpieError::notInitialized();
}

}  // namespace sonaveil::magpietest

#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/tts/magpie/MagpieResourceDownloader.hpp"

namespace sonaveil::magpietest {

// A compiled model folder of starter operations: y = x + offset.
inline void writeTinyModel(const fs::path& folder, double offset = 1.0) {
    using platform::ml::testing::ModelWriter;
    // Declares one fp32 input x of shape {1, 2} and one add op whose constant operand is offset.
    // writeRepository gives each model its own offset, 1 to 7.
    ModelWriter w;
    w.input("x", "fp32", {1, 2});
    w.op("y", ModelWriter::type("fp32", {1, 2}), "add", {{"x", "x"}, {"y", ModelWriter::fp32(offset)}});
    w.output("y");
    w.write(folder);
}

// Each flag, all true by default, makes writeRepository write one optional model folder: one of
// the three versioned nanocodec decoders, the unversioned one or the prefill decoder.
struct RepoLayout {
    bool v2 = true, v3 = true, v4 = true, legacy = true, prefill = true;
};

// A repository as the hub holds it: the models, the constants folder and, for every language,
// its tokenizer files (`tokenizerFiles` gives their contents by name; others get "{}").
inline void writeRepository(const fs::path& root, const RepoLayout& layout = {},
                            const std::map<std::string, std::string>& tokenizerFiles = {}) {
    // text_encoder and decoder_step are written whatever the layout.
    writeTinyModel(root / "text_encoder.mlmodelc", 1);
    writeTinyModel(root / "decoder_step.mlmodelc", 2);
    if (layout.v2) writeTinyModel(root / "nanocodec_decoder_v2.mlmodelc", 3);
    if (layout.v3) writeTinyModel(root / "nanocodec_decoder_v3.mlmodelc", 4);
    if (layout.v4) writeTinyModel(root / "nanocodec_decoder_v4.mlmodelc", 5);
    if (layout.legacy) writeTinyModel(root / "nanocodec_decoder.mlmodelc", 6);
    if (layout.prefill) writeTinyModel(root / "decoder_prefill.mlmodelc", 7);
    // The constants folder always uses the default SmallConfig and eos 99.
    writeConstantsFolder(root / "constants");
    // A name listed for several languages is written again with the same content, and names
    // missing from tokenizerFiles get "{}".
    for (const MagpieLanguage language : allMagpieLanguages) {
        for (const std::string& name : MagpieTokenizerFiles::files(language)) {
            const auto it = tokenizerFiles.find(name);
            writeBytes(root / "tokenizer" / name, it == tokenizerFiles.end() ? "{}" : it->second);
        }
    }
}

}  // namespace sonaveil::magpietest

namespace sonaveil::magpietest {

// Small tokenizer tables: English (blank 1, ' 2, ! 3, | 5, letters A-Z 10-35, phonemes 40 on),
// German, French, Hindi and Mandarin.
inline std::map<std::string, std::string> tokenizerFixtures() {
    // The tests trace these ids: space 1, apostrophe 2, '!' 3, '|' 5, '.' 6, and phonemes from 40
    // up.
    nlohmann::json en = {{" ", 1}, {"'", 2}, {"!", 3}, {"|", 5}, {".", 6},
                         {"h", 40}, {"\u0259", 41}, {"l", 42}, {"o\u028A", 43},
                         {"d", 44}, {"n", 45}, {"t", 46}, {"w", 47}, {"\u025D", 48}};
    // A to Z become 10 to 35, so S is 28 and X is 33.
    for (char c = 'A'; c <= 'Z'; ++c) en[std::string(1, c)] = 10 + (c - 'A');
    // WORLD's last phoneme, "unknown", has no id in en, which lets the tests check that such
    // phonemes are skipped.
    const nlohmann::json enDict = {{"HELLO", {"h", "\u0259", "l", "o\u028A"}},
                                   {"DON", {"d", "o\u028A", "n"}},
                                   {"T", {"t"}},
                                   {"WORLD", {"w", "\u025D", "l", "d", "unknown"}}};
    nlohmann::json de = {{" ", 1}, {"mo\u02D0", 50}, {"d", 51}, {"\u025B", 52}, {"\u0281", 53}};
    // This loop runs after the initializer and sets "d" to 63, replacing 51. So the spelled d and
    // the dictionary phoneme d of "dann" both come out as 63; m is 72 and n is 73.
    for (char c = 'a'; c <= 'z'; ++c) de[std::string(1, c)] = 60 + (c - 'a');
    const nlohmann::json deDict = {{"modern", {"mo\u02D0", "d", "\u025B", "\u0281", "n"}},
                                   {"dann", {"d", "a", "n"}}};
    // French maps space to 4, unlike the other tables, which use 1.
    const nlohmann::json fr = {{"b", 1}, {"o", 2}, {"n", 3}, {" ", 4}, {"\u00E9", 5}};
    // The tone tokens T1, T2 and T3 are 3, 6 and 13. The full-width comma is 10, and EY, the entry
    // for A, is 9.
    const nlohmann::json zh = {{"zh", 1}, {"ong", 2}, {"T1", 3}, {"g", 4},  {"uo", 5},
                               {"T2", 6}, {"r", 7},  {"en", 8},  {"EY", 9}, {"，", 10},
                               {"m", 11}, {"in", 12}, {"T3", 13}};
    return {
        {"english_phoneme_token2id.json", en.dump()},
        {"english_phoneme_phoneme_dict.json", enDict.dump()},
        // Read for German only.
        {"english_phoneme_heteronyms.json", R"(["HELLO"])"},
        {"german_phoneme_token2id.json", de.dump()},
        {"german_phoneme_phoneme_dict.json", deDict.dump()},
        {"german_phoneme_heteronyms.json", R"(["modern"])"},
        {"french_chartokenizer_token2id.json", fr.dump()},
        {"hindi_chartokenizer_token2id.json", R"({"\u0915": 1, "\u093e": 2, "\u0915\u093e": 3})"},
        {"mandarin_phoneme_token2id.json", zh.dump()},
        {"mandarin_phoneme_pinyin_dict.json",
         R"({"zhong": ["zh", "ong"], "guo": ["g", "uo"], "ren": ["r", "en"], "min": ["m", "in"]})"},
        {"mandarin_phoneme_tone_dict.json", R"({"1": "T1", "2": "T2", "3": "T3"})"},
        {"mandarin_phoneme_ascii_letter_dict.json", R"({"A": "EY"})"},
        {"mandarin_pypinyin_char_dict.json",
         "{\"\u4E2D\": [\"zhong1\"], \"\u56FD\": [\"guo2\"], \"\u4EBA\": [\"ren2\"], "
         "\"\u6C11\": [\"min2\"]}"},
        {"mandarin_pypinyin_phrase_dict.json",
         "{\"\u4E2D\u56FD\": [\"zhong1\", \"guo3\"], "
         "\"\u4E2D\u56FD\u4EBA\u6C11\": [\"zhong1\", \"guo2\", \"ren2\", \"min3\"]}"},
        {"mandarin_jieba_dict.json", "{}"},
    };
}

// Writes each entry of files directly under dir; the default is the full fixture set.
inline void writeTokenizerFolder(const fs::path& dir,
                                 const std::map<std::string, std::string>& files = tokenizerFixtures()) {
    for (const auto& [name, content] : files) writeBytes(dir / name, content);
}

}  // namespace sonaveil::magpietest
