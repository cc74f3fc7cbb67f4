#pragma once
// The Magpie engine room: a chunk of text tokens becomes audio codes frame by frame (text
// encoder, speaker prefill, decoder steps and the local sampler until the end-of-speech code),
// and texts become samples chunk by chunk, each chunk's codes decoded by the nanocodec on a
// thread of its own while the next chunk is generated, joined with pauses and peak-normalised.
// The synthesizer keeps no mutable state, so calls may overlap.
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ml/Model.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/magpie/MagpieKvCache.hpp"
#include "sonaveil/tts/magpie/MagpieModelStore.hpp"
#include "sonaveil/tts/magpie/MagpieTokenizer.hpp"
#include "sonaveil/tts/magpie/MagpieTypes.hpp"

namespace sonaveil {

class MagpieSynthesizer {
  public:
    using CodeRows = std::vector<std::vector<std::int32_t>>;

    // One chunk's codes and times.
    struct ChunkFrames {
        CodeRows codebookRows;  // numCodebooks rows of numFrames codes
        std::int64_t numFrames = 0;
        bool finishedOnEos = false;
        double textEncoderSeconds = 0;
        double prefillSeconds = 0;
        double arLoopSeconds = 0;
        double decoderStepSeconds = 0;
        double samplerSeconds = 0;
    };

    struct NanocodecJobResult {
        std::int64_t chunkIndex = 0;
        std::vector<float> samples;
        double seconds = 0;
    };

    MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store,
                      std::shared_ptr<MagpieTokenizer> tokenizer);

    // Every stage once on "." (16 decoder steps).
    void warmUp() const;
    MagpieSynthesisResult synthesize(std::string_view text, MagpieSpeaker speaker,
                                     MagpieLanguage language,
                                     const MagpieSynthesisOptions& options) const;
    MagpieSynthesisResult synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                     const MagpieSynthesisOptions& options) const;
    // One chunk, no chunking.
    MagpieSynthesisResult synthesize(const MagpieTokenizedText& tokens, MagpieSpeaker speaker,
                                     const MagpieSynthesisOptions& options) const;

    ChunkFrames generateFrames(const MagpieTokenizedText& tokens, MagpieSpeaker speaker,
                               const MagpieSynthesisOptions& options) const;

    // One decoder prediction against the cache, through its output backings while it takes
    // them; the hidden state as dModel floats.
    std::vector<float> decoderStep(const platform::ml::MultiArray& audioEmbed,
                                   const platform::ml::MultiArray& encoderOutput,
                                   const platform::ml::MultiArray& encoderMask,
                                   MagpieKvCache& cache,
                                   const platform::ml::MultiArray& hiddenBacking,
                                   std::int64_t dModel, const platform::ml::Model& model) const;

    // Decodes the rows on a thread of its own. The job owns what it reads, so nobody has to
    // wait for it: a result nobody asks for is dropped.
    static std::shared_future<NanocodecJobResult> startNanocodecJob(
        std::shared_ptr<const platform::ml::Model> model, std::int64_t numCodebooks,
        std::shared_ptr<const CodeRows> codebookRows, std::int64_t chunkIndex);

    // The mean of the codebooks' embedding rows of the codes, into `buffer` (dModel floats).
    static void fillAudioEmbedding(std::span<float> buffer, std::span<const std::int32_t> codes,
                                   std::int64_t dModel,
                                   const std::vector<std::vector<float>>& audioEmbeddings);
    // A zero-filled float16 [1, 1, dModel] array, or nothing when it cannot be made.
    static std::optional<platform::ml::MultiArray> makeHiddenBacking(std::int64_t dModel);
    // The chunks' samples in order, after each but the last pauseAfterMs of silence (whole
    // samples at 22050 Hz).
    static std::vector<float> joinChunks(const std::vector<std::vector<float>>& chunks,
                                         const std::vector<std::int64_t>& pausesAfterMs);
    // Scales to a peak of 0.9; silence stays as it is.
    static void peakNormalize(std::vector<float>& samples);

    const std::shared_ptr<MagpieTokenizer>& tokenizer() const noexcept { return tokenizer_; }

  private:
    AppLogger logger_{"MagpieSynthesizer"};
    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
};

}  // namespace sonaveil
