#pragma once
// CTC models with the keyword spotter's feature names whose logits are read from the audio, so
// a test places a term's tokens on known frames.
//
// The audio is cut into frames of 1280 samples; the first `entries` samples of a frame are its
// logits (repeated at offset 640, so a window that starts half a frame in reads the same frame).
// "MelSpectrogram" passes those values on as features [1, entries, 188]; "AudioEncoder" turns the
// features into the CTC head, frame-major or entry-major.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ml/Model.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/vocabulary/CtcModels.hpp"

namespace sonaveil::test::ctc {

constexpr int frameSamples = 1280;
constexpr int windowFrames = 188;
constexpr int windowSamples = 240000;

// What the models were given, call by call.
struct ModelLog {
    std::mutex mutex;
    std::vector<platform::ml::Shape> audioShapes;
    std::vector<platform::ml::MultiArrayDataType> audioTypes;
    std::vector<int> audioLengths;
    std::vector<float> firstSamples;
    std::vector<int> melLengths;  // the encoder's "mel_length" input
    std::vector<double> input1;   // the encoder's "input_1" value
};

struct MelOptions {
    int entries = 8;
    bool audioRank2 = true;
    bool float16Audio = false;
    bool rank4Features = false;          // [1, entries, 188, 1]
    std::optional<int> melLengthOutput;  // a "mel_length" output holding this value
    int sampleOffset = 0;                // where in each frame the logits begin
};

enum class HeadLayout { frameMajor, entryMajor };  // [1, T, V] or [1, V, 1, T]

struct EncoderOptions {
    int entries = 8;
    HeadLayout layout = HeadLayout::frameMajor;
    bool rawHead = true;
    bool softmaxHead = false;  // "ctc_head_output"; with both, it holds other values
    bool float16Head = false;
    bool paddedHead = false;  // rows padded in memory: only the strides say where values are
    std::optional<platform::ml::Shape> shapeOverride;  // an odd head shape, zero-filled
};

std::shared_ptr<platform::ml::Model> makeMel(const MelOptions& options = {},
                                             std::shared_ptr<ModelLog> log = nullptr);
std::shared_ptr<platform::ml::Model> makeEncoder(const EncoderOptions& options = {},
                                                 std::shared_ptr<ModelLog> log = nullptr);
CtcModels makeModels(const MelOptions& mel = {}, const EncoderOptions& encoder = {},
                     std::shared_ptr<ModelLog> log = nullptr);

// A recording whose every frame has a high logit for `blankId` except the given frames, which
// have it for their token.
std::vector<float> recording(std::size_t sampleCount, int blankId,
                             const std::map<int, int>& tokensAtFrames, float high = 10.0f);
// A recording whose frame f holds logits[f] (missing frames are zero).
std::vector<float> recordingOf(const std::vector<std::vector<float>>& logits,
                               std::size_t sampleCount);

// Writes the on-disk "parakeet-ctc-110m-coreml" set with `entries` logits per frame into
// root/parakeet-ctc-110m-coreml, plus vocab.json and tokenizer.json as given.
std::filesystem::path writeModelSet(const std::filesystem::path& root, int entries,
                                    const std::string& vocabularyJson,
                                    const std::string& tokenizerJson);

}  // namespace sonaveil::test::ctc
