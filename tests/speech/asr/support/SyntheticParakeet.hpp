#pragma once
// Models with the Parakeet feature names, shapes and types whose outputs follow simple rules,
// so a test can say which token the decoder must find on which frame.
//
// Encoder frame layout (one column of [1, hidden, T] or row of [1, T, hidden]):
//   [0] token id, [1] duration bin, [2] probability, [3] the frame's own index,
//   [4, 4 + K) top-K ids, [4 + K, 4 + 2K) top-K logits.
// The joint answers with elements 0..2 of the frame it is given. The decoder echoes its target
// in element 0 of its projection and counts its runs on a state in element 1 (and in every
// element of h_out), so a state that is not carried in place shows up at once.
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ml/Model.hpp"
#include "ml/ModelDescription.hpp"
#include "ml/MultiArray.hpp"

namespace sonaveil::test {

struct Frame {
    int token = 0;
    int bin = 1;
    float probability = 0.9f;
    std::vector<int> topKIds;
    std::vector<float> topKLogits;
};

// Frames of blanks with the given frames replaced.
std::vector<Frame> blankFrames(int count, int blankId, const std::map<int, Frame>& tokens = {});

// The encoder output of the frames, hidden-major ([1, hidden, T]) or time-major ([1, T, hidden]).
platform::ml::MultiArray encoderOutput(const std::vector<Frame>& frames, int hiddenSize,
                                       bool hiddenMajor = true, int topK = 0);

// What the joint saw at each call.
struct JointCall {
    int frame;
    int decoderToken;  // element 0 of the decoder step: the token the projection was made for
    int decoderRun;    // element 1: the state's run count when the projection was made
};

struct JointLog {
    std::mutex mutex;
    std::vector<JointCall> calls;
    std::vector<int> frames();
};

// A model's multi-array input; throws when it is missing.
platform::ml::MultiArray input(const platform::ml::FeatureProvider& in, const std::string& name);

platform::ml::FeatureDescription arrayFeature(const std::string& name,
                                              const platform::ml::Shape& shape,
                                              platform::ml::MultiArrayDataType type);

// With onceBlankId, a frame whose token the decoder projection already holds answers that blank
// (bin 1): each token is emitted once, as a real joint does once the decoder has seen it.
std::shared_ptr<platform::ml::Model> makeJoint(int hiddenSize, int topK = 0,
                                               std::shared_ptr<JointLog> log = nullptr,
                                               std::optional<int> onceBlankId = std::nullopt);
std::shared_ptr<platform::ml::Model> makeDecoder(int layers = 2,
                                                 std::shared_ptr<std::atomic<int>> runs = nullptr);
// A preprocessor+encoder pair that turns samples into frames the way the on-disk set does:
// the first three samples of each 1280-sample frame are its token, bin and probability. A pair
// with more window frames than the 188 of the real models takes longer recordings in one pass.
std::shared_ptr<platform::ml::Model> makePreprocessor(int windowFrames = 188);
std::shared_ptr<platform::ml::Model> makeEncoder(int hiddenSize = 1024, int windowFrames = 188);

// A recording whose frame f starts with (token, bin, probability) of frames[f].
std::vector<float> recording(const std::vector<Frame>& frames, std::size_t sampleCount);

// "hello world" as tokens 5, 6 and 7 on frames 2, 3 and 10, the rest blanks: a 3-second
// recording by default.
std::vector<float> helloWorldRecording(int blankId, std::size_t sampleCount = 48000);

// Writes a v3 model set (Preprocessor, Encoder, Decoder, JointDecisionv3 and the vocabulary) into
// root/parakeet-tdt-0.6b-v3 and returns that folder. vocabularyJson is written as given.
std::filesystem::path writeV3ModelSet(const std::filesystem::path& root,
                                      const std::string& vocabularyJson);

// The same model set with an encoder, decoder and joint of the shapes real conversions have:
// a conformer layer (feed-forward halves, relative-position attention, convolution module), a
// two-layer LSTM prediction network, and a joint network of linear layers, ReLU, argmax and
// softmax. Their weights keep the frame rules above for token and duration (the branches of the
// conformer add nothing, and the joint's logits peak at the frame's token and bin), so a
// recording decodes as with the rule models; the probability is the joint's softmax.
std::filesystem::path writeArchitectureV3ModelSet(const std::filesystem::path& root,
                                                  const std::string& vocabularyJson, int blankId);

// A temporary folder removed at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace sonaveil::test
