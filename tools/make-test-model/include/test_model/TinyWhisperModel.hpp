#pragma once

// Writes tiny Whisper models in the ggml file layout that whisper.cpp loads, so tests can run
// the real loading and decoding path without downloaded weights. The weights are pseudo-random
// (fixed seed, identical bytes for identical options); the output of such a model is not words
// unless it is told to favour a token.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace parlowen::testmodel {

// What the decoder prefers, whatever the audio.
enum class ModelOutput {
    // Untouched random weights: the decoded text is arbitrary and may run long.
    Random,
    // End-of-text above all else: a transcription ends at once with no text. Because
    // whisper.cpp forbids end-of-text as the very first token, the first-timestamp token is
    // favoured next, so the decoded sequence is <|0.00|> then end-of-text.
    EndOfText,
    // One token (`word`) and then end-of-text: every decoded window reads `word`.
    Word,
};

// How the weight matrices are stored, as whisper.cpp's converter (f32, f16) and quantizer (the
// rest) write them. Convolutions stay f16 (f32 in an all-f32 model); vectors and positional
// embeddings stay f32.
enum class WeightType { F32, F16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q2_K, Q3_K, Q4_K, Q5_K, Q6_K };

// Lower-case names as ggml spells them ("f16", "q4_0", "q4_k"...).
std::string_view weightTypeName(WeightType type);
std::optional<WeightType> weightTypeFromName(std::string_view name);

struct TinyWhisperOptions {
    ModelOutput output = ModelOutput::Random;
    // Text of the token that ModelOutput::Word emits, for example " hello" (leading space
    // included, as Whisper's tokens carry it). Added to the vocabulary when missing. Avoid
    // the non-speech symbols ("♪", "[", ...): whisper.cpp suppresses them with suppress_nst.
    std::string word = " hello";
    // A 51865-token vocabulary (whisper.cpp then sees a multilingual model with 99 language
    // tokens and detects the language); otherwise the 51864-token English-only layout.
    bool multilingual = false;
    std::int32_t nState = 16;  // audio and text state width (whisper.cpp needs them equal)
    std::int32_t nHead = 2;
    std::int32_t nAudioLayers = 1;
    std::int32_t nTextLayers = 1;
    std::int32_t nMels = 80;
    // 1500 keeps whisper.cpp's 30 s window and its 20 ms timestamp step.
    std::int32_t nAudioCtx = 1500;
    std::int32_t nTextCtx = 448;
    std::uint32_t seed = 1;
    // Quantized types need a state width that is a whole number of their blocks: 32 values,
    // 256 for the k-quants.
    WeightType weightType = WeightType::F16;
    // Text tokens written to the file: 0 for all of them; otherwise at least 128, which keep
    // the tokens whisper.cpp looks up by text. whisper.cpp names the tokens left out itself.
    std::int32_t vocabTokens = 0;
    // Leaves the weights out as holes in the file: the layout and size of a model of any width
    // at no cost in disk or time, whose weights read as zeros. Needs ModelOutput::Random.
    bool sparse = false;
};

// Vocabulary sizes whisper.cpp derives its special-token ids from.
inline constexpr std::int32_t kEnglishVocabSize = 51864;
inline constexpr std::int32_t kMultilingualVocabSize = 51865;

class ModelWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Writes the model to `path` (through a temporary file beside it, renamed at the end).
// Throws std::invalid_argument for options whisper.cpp cannot use and ModelWriteError when
// the file cannot be written.
void writeTinyWhisperModel(const std::filesystem::path& path, const TinyWhisperOptions& options);

// `count` samples at 16 kHz of a 440 Hz tone: loud enough to be transcribed, the same each time.
std::vector<float> toneSamples(std::size_t count, float amplitude = 0.5f);

}  // namespace parlowen::testmodel
