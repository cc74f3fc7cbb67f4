#pragma once
// Qwen3 models with the real feature names and shapes, for tests.
//
// Embedding rows name their token: element 0 is id / 1000, element 1 is id % 1000 and element 2
// is 1. Encoder vectors carry 2 in element 2 and their index within the chunk in element 3. The
// stateful decoder reads the prompt back from the rows it is given, checks every input (shapes,
// masks, rotary rows, positions carried in its state, the row of the token fed back) and throws
// on anything wrong; its tokens follow a script of what it read, so a wrong splice changes the
// text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ml/Model.hpp"
#include "ml/MultiArrayDataType.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrModels.hpp"

namespace sonaveil::test {

inline constexpr std::int64_t kEndOfTurn = 151645;

// Writes a full-size embedding table as a sparse file: the header and the rows of `ids` only.
void writeSparseEmbeddingTable(const std::filesystem::path& file,
                               const std::set<std::int64_t>& ids);
// Every id the prompts of the tests and the scripted words use.
std::set<std::int64_t> usedTokenIds();

struct Qwen3EncoderLog {
    std::mutex mutex;
    std::vector<int> framesPerCall;  // mel columns that held any value
};
std::shared_ptr<platform::ml::Model> makeQwen3Encoder(
    platform::ml::MultiArrayDataType type = platform::ml::MultiArrayDataType::float32,
    std::shared_ptr<Qwen3EncoderLog> log = nullptr, std::int64_t vectors = 13);

// What the decoder read from a prompt: token ids, and -1 for each encoder vector.
struct PromptSeen {
    std::vector<std::int64_t> ids;
    // Encoder vectors in groups, one group per chunk (a new group where the index is 0).
    std::vector<int> chunkSizes;
};
// The tokens to answer with, in order; after them the end of turn.
using DecoderScript = std::function<std::vector<std::int64_t>(const PromptSeen&)>;

struct Qwen3DecoderLog {
    std::mutex mutex;
    std::vector<PromptSeen> prompts;
    int predictions = 0;
};

struct Qwen3DecoderOptions {
    std::int64_t logitsCount = 151936;  // below 151936: a short output
    bool withLogits = true;
};

std::shared_ptr<platform::ml::Model> makeQwen3Decoder(
    DecoderScript script, std::shared_ptr<Qwen3DecoderLog> log = nullptr,
    Qwen3DecoderOptions options = {});

// The scripted transcript: "language English", the marker, then one word per chunk, "alpha" …
// for full chunks and "half" for a short one.
DecoderScript wordsPerChunk();
// The same token again and again.
DecoderScript repeat(std::int64_t token);
Qwen3AsrModels::Vocabulary vocabulary();
std::string vocabularyJson();

// Synthetic models around a sparse table written into `folder`.
Qwen3AsrModels inProcessModels(const std::filesystem::path& folder,
                               std::shared_ptr<Qwen3DecoderLog> log = nullptr,
                               DecoderScript script = wordsPerChunk(),
                               std::shared_ptr<Qwen3EncoderLog> encoderLog = nullptr);

// Uniform noise of amplitude 0.1, the same for the same seed.
std::vector<float> noise(std::size_t samples, std::uint32_t seed = 1);

// Loadable compiled folders written with the ml test writer (they are never run).
void writeCompiledModel(const std::filesystem::path& folder);

// The audio encoder as a model package ("X.mlpackage"): a program that answers every mel
// chunk as makeQwen3Encoder does (13 vectors, in half precision), its pattern a weight.
void writeEncoderPackage(const std::filesystem::path& package);

}  // namespace sonaveil::test
