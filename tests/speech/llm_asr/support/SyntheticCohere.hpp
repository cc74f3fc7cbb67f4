#pragma once
// Cohere models with the real feature names and shapes whose outputs follow a script, so a test
// can say which token the decoder chooses at which position. The decoder checks what it is fed
// (masks, caches carried from its previous answer) and throws on anything wrong.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ml/Model.hpp"
#include "ml/MultiArray.hpp"

namespace sonaveil::test {

constexpr int kCohereVocab = 32;

// Encoder: [1, 128, 3500] features and [1] length in, [1, 438, 8] hidden states out. Element
// [0, 0, 0] of the output is the number of the call (1, 2, …), so a decoder can tell windows
// apart; the lengths it was given are recorded.
struct EncoderLog {
    std::mutex mutex;
    std::vector<int> featureLengths;
};
std::shared_ptr<platform::ml::Model> makeCohereEncoder(std::shared_ptr<EncoderLog> log = nullptr,
                                                       std::int64_t sequenceLength = 438);

// Scores of one step: the position and the encoder's call number in, 32 scores out.
using Script = std::function<std::vector<float>(int position, int window)>;
// The token tokenAt[position] wins at that position and the end token (3) everywhere else.
Script tokensAt(std::map<int, int> tokenAt);

struct DecoderOptions {
    platform::ml::MultiArrayDataType cacheType = platform::ml::MultiArrayDataType::float16;
    bool staticMask = true;            // v2 masks; false: v1
    int expectedCrossValid = -1;       // checked against the cross mask when >= 0
    bool declareCacheType = true;      // false: "k_cache_0" without a constraint
    bool withCacheInputs = true;       // false: no "k_cache_0" …
    bool withLogits = true;            // false: no "logits" output
    bool emptyLogits = false;          // "logits" of shape [1, 1, 0]
    int missingCacheOutputLayer = -1;  // layer whose "v_cache_<l>_out" is left out
    bool checkCarried = true;          // false for overlapping calls of one model
    bool extraOutputs = false;         // also outputs the loop does not read, sorted among its own
};

struct DecoderLog {
    std::mutex mutex;
    std::vector<int> tokens;  // token fed at each call
    int calls = 0;
};

std::shared_ptr<platform::ml::Model> makeCohereDecoder(Script script, DecoderOptions options = {},
                                                       std::shared_ptr<DecoderLog> log = nullptr);

// On-disk folders under root, as loadModels expects them. The encoder's hidden states are mel
// bands 0 … 7 of the first 438 frames.
void writeCohereEncoder(const std::filesystem::path& root);
// Logits at position p: tableHigh[p] where hidden state [0, 0, 0] is clearly positive, tableLow[p]
// where it is clearly negative. Each table maps a position to its winning id (else the end token).
void writeCohereDecoder(const std::filesystem::path& root, bool v2,
                        const std::map<int, int>& tableLow, const std::map<int, int>& tableHigh);
// A decoder folder whose model takes no caches.
void writeCacheLessDecoder(const std::filesystem::path& root, bool v2);
void writeVocabulary(const std::filesystem::path& root, const std::string& json);

}  // namespace sonaveil::test
