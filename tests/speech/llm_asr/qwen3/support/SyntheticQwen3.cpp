#include "llm_asr/qwen3/support/SyntheticQwen3.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <map>
#include <stdexcept>

#include "accel/Half.hpp"
#include "asr/support/SyntheticParakeet.hpp"
#include "ml/CallableModel.hpp"
#include "ml/testing/ModelWriter.hpp"
#include "ml/testing/PackageWriter.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrConfig.hpp"

namespace sonaveil::test {

using platform::ml::CallableModel;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::ModelDescription;
using platform::ml::ModelState;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

namespace {

// 1024 is the width of an embedding row or encoder vector, and 151936 is the vocabulary size
// written in the table header.
constexpr std::int64_t kWidth = 1024;
constexpr std::int64_t kVocab = 151936;
// The most tokens a script may hold; repeat fills it completely.
constexpr std::size_t kScriptCapacity = 600;

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error("synthetic qwen3 decoder: " + what);
}

// A description that carries only a name accepts any shape, so the decoder checks shapes itself
// and reports them through require.
FeatureDescription anyShape(const std::string& name) {
    FeatureDescription d;
    d.name = name;
    return d;
}

// The rotary row as the decoder expects it, computed on its own.
void checkRotary(const MultiArray& cos, const MultiArray& sin, std::int64_t first,
                 std::int64_t rows) {
    // The angle for position p and column j is p / 1e6^(2j/128), used for both j and j + 64, with
    // a tolerance of 2e-3. For example, p = 1 and j = 0 give angle 1.
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t p = first + r;
        for (std::int64_t j = 0; j < 64; ++j) {
            const double angle = static_cast<double>(p) / std::pow(1000000.0, 2.0 * j / 128.0);
            for (std::int64_t col : {j, j + 64}) {
                const std::int64_t at = r * 128 + col;
                require(std::abs(cos.value(at) - std::cos(angle)) < 2e-3 &&
                            std::abs(sin.value(at) - std::sin(angle)) < 2e-3,
                        "rotary row of position " + std::to_string(p) + " is wrong at " +
                            std::to_string(col));
            }
        }
    }
}

// The token a fed row names, -1 for an encoder vector, -2 for anything else.
std::int64_t rowToken(const MultiArray& hidden, std::int64_t row, int& audioIndex) {
    // A marker 1 row holds an id split into two parts, because fp16 stores whole numbers up to
    // 2048 exactly. For example, 151704 is stored as 151 and 704 and read back as 151 * 1000 +
    // 704.
    const std::int64_t base = row * kWidth;
    const double marker = hidden.value(base + 2);
    if (marker == 1.0) {
        return static_cast<std::int64_t>(hidden.value(base) * 1000 + hidden.value(base + 1));
    }
    if (marker == 2.0) {
        // An encoder vector carries its index within its chunk in column 3, which is handed back
        // through audioIndex.
        audioIndex = static_cast<int>(hidden.value(base + 3));
        return -1;
    }
    return -2;
}

}  // namespace

// Writes a header of two uint32 values, the vocabulary size and the width, then truncates the file
// to the full table size of 8 + 151936 * 1024 * 2 bytes. Only the rows of the given ids are
// written; every other row reads as zeros. For example, id 300 lands at byte offset 8 + 300 * 2048
// = 614408 and holds 0, 300 and marker 1.
void writeSparseEmbeddingTable(const std::filesystem::path& file,
                               const std::set<std::int64_t>& ids) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + file.string());
    const std::uint32_t header[2] = {151936, 1024};
    // Once ok is false, the && skips all later writes; the descriptor is still closed before the
    // error is thrown.
    bool ok = ::pwrite(fd, header, sizeof header, 0) == sizeof header &&
              ::ftruncate(fd, 8 + kVocab * kWidth * 2) == 0;
    // One buffer serves every row: columns 0 to 2 are overwritten for each id, and columns from 3
    // on stay zero.
    std::vector<std::uint16_t> row(kWidth, 0);
    for (const std::int64_t id : ids) {
        row[0] = platform::accel::floatToHalf(static_cast<float>(id / 1000));
        row[1] = platform::accel::floatToHalf(static_cast<float>(id % 1000));
        row[2] = platform::accel::floatToHalf(1.0f);
        const auto bytes = static_cast<ssize_t>(row.size() * 2);
        ok = ok && ::pwrite(fd, row.data(), row.size() * 2, 8 + id * kWidth * 2) == bytes;
    }
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + file.string());
}

// The fixed prompt and answer ids, every language's prompt tokens, and the word ids 300 to 315.
// The table leaves any other id as a zero row, which rowToken reads as -2.
std::set<std::int64_t> usedTokenIds() {
    std::set<std::int64_t> ids = {151644, 8948,  198,    151645, 872, 151669, 151676,
                                  151670, 77091, 151704, 500,    501, 400,    151643};
    for (const auto language : Qwen3AsrConfig::allCases()) {
        for (const auto id : Qwen3AsrConfig::languagePromptTokens(language)) ids.insert(id);
    }
    for (std::int64_t id = 300; id < 316; ++id) ids.insert(id);
    return ids;
}

// Counts how many of the 100 mel frames have any non-zero bin and logs that count under the log's
// mutex, since passes may run on other threads. The output does not depend on the mel values: row
// t always carries marker 2 and index t.
std::shared_ptr<Model> makeQwen3Encoder(MultiArrayDataType type,
                                        std::shared_ptr<Qwen3EncoderLog> log,
                                        std::int64_t vectors) {
    ModelDescription d;
    d.inputDescriptions = {arrayFeature("mel_input", {1, 128, 100}, MultiArrayDataType::float32)};
    d.outputDescriptions = {arrayFeature("audio_features", {1, vectors, kWidth}, type)};
    return CallableModel::make(d, [type, log, vectors](const FeatureProvider& in, ModelState*) {
        const MultiArray mel = input(in, "mel_input");
        int frames = 0;
        for (std::int64_t j = 0; j < 100; ++j) {
            bool any = false;
            for (std::int64_t b = 0; b < 128 && !any; ++b) any = mel.value(b * 100 + j) != 0.0;
            frames += any ? 1 : 0;
        }
        if (log) {
            std::lock_guard lock(log->mutex);
            log->framesPerCall.push_back(frames);
        }
        MultiArray features({1, vectors, kWidth}, type);
        for (std::int64_t t = 0; t < vectors; ++t) {
            features.setValue(t * kWidth + 2, 2.0);
            features.setValue(t * kWidth + 3, static_cast<double>(t));
        }
        return Model::Features{{"audio_features", features}};
    });
}

std::shared_ptr<Model> makeQwen3Decoder(DecoderScript script, std::shared_ptr<Qwen3DecoderLog> log,
                                        Qwen3DecoderOptions options) {
    ModelDescription d;
    d.inputDescriptions = {anyShape("hidden_states"), anyShape("position_cos"),
                           anyShape("position_sin"), anyShape("attention_mask")};
    d.outputDescriptions = {anyShape("logits")};
    // Without logits, the model declares no outputs at all.
    if (!options.withLogits) d.outputDescriptions.clear();
    // positions holds the next free cache position. script holds the scripted count, the count
    // answered so far, and then the tokens from slot 2 on, which is why it is two longer than
    // kScriptCapacity.
    d.stateDescriptions = {arrayFeature("positions", {1}, MultiArrayDataType::float32),
                           arrayFeature("script", {static_cast<std::int64_t>(kScriptCapacity + 2)},
                                        MultiArrayDataType::float32)};
    return CallableModel::make(d, [script, log, options](const FeatureProvider& in,
                                                         ModelState* state) {
        require(state != nullptr, "predicted without a state");
        MultiArray& positions = state->bufferLocked("positions");
        // script[0]: tokens scripted, script[1]: tokens answered, script[2 …]: the tokens.
        MultiArray& scripted = state->bufferLocked("script");
        const MultiArray hidden = input(in, "hidden_states");
        const MultiArray cos = input(in, "position_cos");
        const MultiArray sin = input(in, "position_sin");
        const MultiArray mask = input(in, "attention_mask");
        for (const MultiArray* a : {&hidden, &cos, &sin, &mask}) {
            require(a->dataType() == MultiArrayDataType::float32, "an input is not float32");
        }
        require(hidden.shape().size() == 3 && hidden.shape()[0] == 1 && hidden.shape()[2] == kWidth,
                "hidden_states shape " + hidden.shapeDescription());
        const std::int64_t rows = hidden.shape()[1];
        require(cos.shape() == Shape{1, rows, 128} && sin.shape() == Shape{1, rows, 128},
                "rotary shape " + cos.shapeDescription());
        const auto first = static_cast<std::int64_t>(positions.value(std::int64_t{0}));
        // Rows may reach position 511 at most; this mirrors a cache of 512.
        require(first + rows <= 512, "past the 512 positions of the cache");
        checkRotary(cos, sin, first, rows);

        const auto answered = static_cast<std::int64_t>(scripted.value(std::int64_t{1}));
        // Position 0 marks a prefill. Its mask must be causal over rows by rows, with 0 on and
        // below the diagonal and -1e9 above it. For 2 rows, that is 0, -1e9 in the first row and
        // 0, 0 in the second.
        if (first == 0) {
            require(mask.shape() == Shape{1, 1, rows, rows},
                    "prefill mask shape " + mask.shapeDescription());
            for (std::int64_t i = 0; i < rows; ++i) {
                for (std::int64_t j = 0; j < rows; ++j) {
                    require(mask.value(i * rows + j) == (j <= i ? 0.0 : -1e9),
                            "prefill mask at " + std::to_string(i) + "," + std::to_string(j));
                }
            }
            PromptSeen seen;
            int expectedIndex = 0;
            // Audio rows are grouped into chunks: index 0 opens a new chunk, and the indices
            // inside a chunk must run 0, 1, 2 and so on. For example, two encoder outputs of 13
            // vectors each give chunkSizes 13 and 13.
            for (std::int64_t r = 0; r < rows; ++r) {
                int index = -1;
                const std::int64_t token = rowToken(hidden, r, index);
                seen.ids.push_back(token);
                if (token != -1) continue;
                if (index == 0) {
                    seen.chunkSizes.push_back(0);
                    expectedIndex = 0;
                }
                require(!seen.chunkSizes.empty() && index == expectedIndex,
                        "encoder vectors out of order");
                ++expectedIndex;
                ++seen.chunkSizes.back();
            }
            // The script runs once per prefill, and its tokens persist in the state for the steps
            // that follow.
            const auto tokens = script(seen);
            require(tokens.size() <= kScriptCapacity, "script too long");
            scripted.setValue(0, static_cast<double>(tokens.size()));
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                scripted.setValue(static_cast<std::int64_t>(i + 2), static_cast<double>(tokens[i]));
            }
            if (log) {
                std::lock_guard lock(log->mutex);
                log->prompts.push_back(seen);
            }
        } else {
            // A step feeds one row, and its mask must be all zeros over first + 1 positions, so
            // every cached position is visible.
            require(rows == 1, "a step of " + std::to_string(rows) + " rows");
            require(mask.shape() == Shape{1, 1, 1, first + 1},
                    "step mask shape " + mask.shapeDescription() + " at position " +
                        std::to_string(first));
            for (std::int64_t j = 0; j <= first; ++j) require(mask.value(j) == 0.0, "step mask");
            // The fed row must be the previous answer's embedding.
            const auto previous = static_cast<std::int64_t>(scripted.value(answered + 1));
            int index = -1;
            require(rowToken(hidden, 0, index) == previous,
                    "fed the row of " + std::to_string(rowToken(hidden, 0, index)) +
                        " after answering " + std::to_string(previous));
        }
        positions.setValue(0, static_cast<double>(first + rows));
        const auto count = static_cast<std::int64_t>(scripted.value(std::int64_t{0}));
        // An empty or exhausted script answers kEndOfTurn, so generation always meets an end.
        const std::int64_t token =
            answered < count ? static_cast<std::int64_t>(scripted.value(answered + 2)) : kEndOfTurn;
        scripted.setValue(1, static_cast<double>(answered + 1));
        if (log) {
            std::lock_guard lock(log->mutex);
            ++log->predictions;
        }
        Model::Features out;
        if (options.withLogits) {
            MultiArray logits({1, 1, options.logitsCount}, MultiArrayDataType::float32);
            // The logits are one-hot at the answered token; a token at or beyond logitsCount
            // leaves every logit at zero.
            if (token < options.logitsCount) logits.setValue(token, 1.0);
            out.emplace("logits", logits);
        }
        return out;
    });
}

// The answer is "language", " English", the <asr_text> marker, and then one word per encoder
// chunk: word 300 + i for a chunk of exactly 13 vectors with i below 16, otherwise 400, " half".
// For example, chunks of 13, 13 and 5 vectors decode to "alpha bravo half".
DecoderScript wordsPerChunk() {
    return [](const PromptSeen& seen) {
        std::vector<std::int64_t> tokens = {500, 501, Qwen3AsrConfig::asrTextTokenId};
        for (std::size_t i = 0; i < seen.chunkSizes.size(); ++i) {
            tokens.push_back(seen.chunkSizes[i] == 13 && i < 16 ? 300 + static_cast<int>(i) : 400);
        }
        return tokens;
    };
}

DecoderScript repeat(std::int64_t token) {
    return [token](const PromptSeen&) { return std::vector<std::int64_t>(kScriptCapacity, token); };
}

Qwen3AsrModels::Vocabulary vocabulary() {
    static const char* const kWords[] = {
        "alpha", "bravo",   "charlie", "delta", "echo", "foxtrot",  "golf",  "hotel",
        "india", "juliett", "kilo",    "lima",  "mike", "november", "oscar", "papa"};
    Qwen3AsrModels::Vocabulary v = {{500, "language"},
                                    {501, "\u0120English"},
                                    {151704, "<asr_text>"},
                                    {400, "\u0120half"},
                                    {151645, "<|im_end|>"}};
    for (int i = 0; i < 16; ++i) v[300 + i] = std::string("\u0120") + kWords[i];
    return v;
}

std::string vocabularyJson() {
    std::string json = "{";
    for (const auto& [id, token] : vocabulary()) {
        // A comma goes before every entry except the first, since json then still holds only "{".
        if (json.size() > 1) json += ",";
        json += "\"" + token + "\":" + std::to_string(id);
    }
    return json + "}";
}

Qwen3AsrModels inProcessModels(const std::filesystem::path& folder,
                               std::shared_ptr<Qwen3DecoderLog> log, DecoderScript script,
                               std::shared_ptr<Qwen3EncoderLog> encoderLog) {
    const auto table = folder / "qwen3_asr_embeddings.bin";
    // The table is written only when the folder lacks one, so repeated calls on one folder reuse
    // it.
    if (!std::filesystem::exists(table)) writeSparseEmbeddingTable(table, usedTokenIds());
    Qwen3AsrModels models;
    models.audioEncoder = makeQwen3Encoder(MultiArrayDataType::float32, std::move(encoderLog));
    models.decoderStateful = makeQwen3Decoder(std::move(script), std::move(log));
    models.embeddingWeights = std::make_shared<const EmbeddingWeights>(table);
    models.vocabulary = vocabulary();
    return models;
}

// A linear congruential generator that is deterministic for a given seed. seed >> 8 keeps 24 bits;
// dividing by 2^23 and subtracting 1 gives a value in [-1, 1), scaled to ±0.1.
std::vector<float> noise(std::size_t samples, std::uint32_t seed) {
    std::vector<float> audio(samples);
    for (auto& s : audio) {
        seed = seed * 1664525u + 1013904223u;
        s = 0.1f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return audio;
}

// A minimal compiled model: a 1 by 4 input x transposed into a 4 by 1 output y.
void writeCompiledModel(const std::filesystem::path& folder) {
    using W = platform::ml::testing::ModelWriter;
    W w;
    w.input("x", "fp32", {1, 4});
    w.op("y", W::type("fp32", {4, 1}), "transpose", {{"x", "x"}, {"perm", W::ints({1, 0})}});
    w.output("y").write(folder);
}

// Writes a packaged encoder whose output is a constant fp16 pattern of 13 vectors, laid out with
// the same markers and indices as makeQwen3Encoder.
void writeEncoderPackage(const std::filesystem::path& package) {
    using W = platform::ml::testing::ModelWriter;
    constexpr std::int64_t kVectors = 13;
    std::vector<float> pattern(static_cast<std::size_t>(kVectors * kWidth), 0.0f);
    for (std::int64_t t = 0; t < kVectors; ++t) {
        pattern[static_cast<std::size_t>(t * kWidth + 2)] = 2.0f;
        pattern[static_cast<std::size_t>(t * kWidth + 3)] = static_cast<float>(t);
    }
    W w;
    w.input("mel_input", "fp32", {1, 128, 100});
    w.weight("pattern", "fp16", {1, kVectors, kWidth}, pattern);
    // The features do not depend on the mel values; they are read all the same.
    w.op("sum", W::type("fp32", {1, 1, 1}), "reduce_sum",
         {{"x", "mel_input"}, {"axes", W::ints({1, 2})}, {"keep_dims", W::boolean(true)}});
    // Multiplying the sum of the mel input by zero and adding it to the pattern leaves the output
    // equal to the pattern.
    w.op("zero", W::type("fp32", {1, 1, 1}), "mul", {{"x", "sum"}, {"y", W::fp32(0)}});
    w.op("zero16", W::type("fp16", {1, 1, 1}), "cast", {{"x", "zero"}, {"dtype", W::str("fp16")}});
    w.op("audio_features", W::type("fp16", {1, kVectors, kWidth}), "add",
         {{"x", "pattern"}, {"y", "zero16"}});
    w.output("audio_features");
    platform::ml::testing::PackageWriter(w).write(package);
}

}  // namespace sonaveil::test
