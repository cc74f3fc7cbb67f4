#pragma once
// Writers of PocketTTS language-pack files for tests: a hand-encoded "tokenizer.model", raw float
// files, safetensors voices, and description-only models for key discovery.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "ml/CallableModel.hpp"

namespace sonaveil::pockettest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// --- protocol buffers ---

inline void putVarint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void putKey(Bytes& out, std::uint64_t field, std::uint64_t wireType) {
    putVarint(out, field << 3 | wireType);
}

inline void putBytes(Bytes& out, std::uint64_t field, const Bytes& payload) {
    putKey(out, field, 2);
    putVarint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline void putFloat(Bytes& out, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// One piece message: text, score and a piece type (field 3, skipped by readers).
inline Bytes pieceMessage(const std::string& text, float score) {
    Bytes piece;
    putBytes(piece, 1, bytesOf(text));
    putKey(piece, 2, 5);
    putFloat(piece, score);
    putKey(piece, 3, 0);
    putVarint(piece, 1);
    return piece;
}

// A model file: the pieces in order, then a trainer spec (field 2) that readers skip.
inline Bytes tokenizerModel(const std::vector<std::pair<std::string, float>>& pieces) {
    Bytes model;
    for (const auto& [text, score] : pieces) putBytes(model, 1, pieceMessage(text, score));
    Bytes trainer;
    putBytes(trainer, 1, bytesOf("unigram"));
    putBytes(model, 2, trainer);
    return model;
}

// About ten pieces: a few words with and without "▁", letters, punctuation.
inline std::vector<std::pair<std::string, float>> smallVocabulary() {
    return {{"<unk>", 0.0f},     {"\u2581", -2.0f},     {"\u2581Hello", -1.0f},
            {"\u2581world", -1.0f}, {"H", -5.0f},       {"e", -4.0f},
            {"l", -4.0f},        {"o", -4.0f},          {".", -1.5f},
            {"\u2581a", -2.0f},  {"\u2581b", -2.5f},    {"a", -3.0f}};
}

inline void writeBytes(const fs::path& file, const Bytes& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian float32 values, then `extraBytes` zero bytes.
inline Bytes floatBytes(const std::vector<float>& values, std::size_t extraBytes = 0) {
    Bytes out;
    for (const float v : values) putFloat(out, v);
    out.resize(out.size() + extraBytes, 0);
    return out;
}

// --- safetensors ---

struct Tensor {
    std::string dtype;
    std::vector<std::int64_t> shape;
    Bytes data;
};

// Header JSON with offsets filled in from the tensors' data, then the data area. `patch` may
// change the header before it is written.
inline Bytes safetensors(const std::vector<std::pair<std::string, Tensor>>& tensors,
                         const std::function<void(nlohmann::json&)>& patch = {}) {
    nlohmann::json header = nlohmann::json::object();
    header["__metadata__"] = {{"format", "pt"}};
    Bytes data;
    for (const auto& [name, tensor] : tensors) {
        const auto begin = static_cast<std::int64_t>(data.size());
        data.insert(data.end(), tensor.data.begin(), tensor.data.end());
        header[name] = {{"dtype", tensor.dtype},
                        {"shape", tensor.shape},
                        {"data_offsets", {begin, static_cast<std::int64_t>(data.size())}}};
    }
    if (patch) patch(header);
    const std::string text = header.dump();
    Bytes out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(text.size() >> (8 * i)));
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline Bytes int64Bytes(std::int64_t value) {
    Bytes out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
    return out;
}

inline std::string cacheName(int layer) {
    return "transformer.layers." + std::to_string(layer) + ".self_attn/cache";
}
inline std::string offsetName(int layer) {
    return "transformer.layers." + std::to_string(layer) + ".self_attn/offset";
}

// A layer's cache of S positions whose values are layer + index / 1000, and its offset.
inline std::vector<std::pair<std::string, Tensor>> voiceLayer(int layer, std::int64_t s,
                                                              std::int64_t offset) {
    std::vector<float> values(static_cast<std::size_t>(2 * s * 16 * 64));
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(layer) + static_cast<float>(i % 1000) / 1000.0f;
    }
    return {{cacheName(layer), {"F32", {2, 1, s, 16, 64}, floatBytes(values)}},
            {offsetName(layer), {"I64", {1}, int64Bytes(offset)}}};
}

// A voice of `layers` layers with S positions each, offsets 10 + layer.
inline std::vector<std::pair<std::string, Tensor>> voiceTensors(int layers = 6, std::int64_t s = 2) {
    std::vector<std::pair<std::string, Tensor>> tensors;
    for (int layer = 0; layer < layers; ++layer) {
        for (auto& entry : voiceLayer(layer, s, 10 + layer)) tensors.push_back(std::move(entry));
    }
    return tensors;
}

// A language pack's "constants_bin": bos, an embedding table of `rows` rows whose row r holds
// r + column / 10000, the small tokenizer and optionally bos_before_voice, plus voice "alba".
inline std::vector<float> embeddingTable(std::int64_t rows) {
    std::vector<float> table(static_cast<std::size_t>(rows * 1024));
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<float>(i / 1024) + static_cast<float>(i % 1024) / 10000.0f;
    }
    return table;
}

inline void writeLanguagePack(const fs::path& folder, std::int64_t rows,
                              bool withBosBeforeVoice = true) {
    const fs::path constants = folder / "constants_bin";
    writeBytes(constants / "bos_emb.bin", floatBytes(std::vector<float>(32, 0.5f)));
    writeBytes(constants / "text_embed_table.bin", floatBytes(embeddingTable(rows)));
    writeBytes(constants / "tokenizer.model", tokenizerModel(smallVocabulary()));
    if (withBosBeforeVoice) {
        writeBytes(constants / "bos_before_voice.bin", floatBytes(std::vector<float>(1024, 0.25f)));
    }
    writeBytes(constants / "alba.safetensors", safetensors(voiceTensors()));
}

// --- description-only models ---

using FeatureList = std::vector<std::pair<std::string, platform::ml::Shape>>;

inline std::shared_ptr<platform::ml::Model> describedModel(const FeatureList& inputs,
                                                           const FeatureList& outputs) {
    platform::ml::ModelDescription description;
    for (const auto& [name, shape] : inputs) {
        description.inputDescriptions.push_back(platform::ml::FeatureDescription::multiArray(name, shape));
    }
    for (const auto& [name, shape] : outputs) {
        description.outputDescriptions.push_back(platform::ml::FeatureDescription::multiArray(name, shape));
    }
    return platform::ml::CallableModel::make(
        std::move(description),
        [](const platform::ml::FeatureProvider&, platform::ml::ModelState*) {
            return platform::ml::Model::Features{};
        });
}

}  // namespace sonaveil::pockettest

namespace sonaveil::pockettest {

// "▁" and every printable ASCII character as a piece of its own: a text's token count is then
// its character count plus one for the leading "▁".
inline std::vector<std::pair<std::string, float>> characterVocabulary() {
    std::vector<std::pair<std::string, float>> pieces = {{"\u2581", -1.0f}};
    for (char c = 0x21; c < 0x7f; ++c) pieces.push_back({std::string(1, c), -1.0f});
    return pieces;
}

}  // namespace sonaveil::pockettest
