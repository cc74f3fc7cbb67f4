#pragma once
// PocketTTS's stateless synthesis steps: text cut into token-budgeted chunks, each prepared,
// tokenised and embedded; the transformers' key/value cache prefilled with a voice and a chunk;
// one latent frame decoded from seeded noise by the flow decoder, and turned into audio by the
// Mimi decoder with its streaming state carried on.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ml/Model.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/foundation/Channel.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsConstants.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsConstantsLoader.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsLayerKeys.hpp"
#include "sonaveil/tts/pocket_tts/SeededRNG.hpp"
#include "sonaveil/tts/pocket_tts/SentencePieceTokenizer.hpp"

namespace sonaveil {
class PocketTtsModelStore;
}

namespace sonaveil::PocketTtsSynthesizer {

struct TextChunk {
    std::string text;  // as cut from the input: normalised and trimmed, not yet prepared
    // A later piece of a sentence that had to be cut.
    bool isMidSentence = false;
    bool operator==(const TextChunk&) const = default;
};

// Never empty. Chunks stay within maxTokens unless one word alone exceeds it (or a chunk took a
// word from its neighbour so as not to end on a lone word).
std::vector<TextChunk> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                 std::int64_t maxTokens, PocketTtsLanguage language);

// The text as the model reads it, and how many frames follow the end of speech (1, or 3 for a
// short chunk, which also gets eight leading spaces).
std::pair<std::string, std::int64_t> prepareText(std::string_view text, bool isMidSentence,
                                                 PocketTtsLanguage language);

// Ids of the text's prompt form ("▁" first, spaces as "▁"); none for the empty text.
std::vector<std::int64_t> tokenIds(std::string_view text, const SentencePieceTokenizer& tokenizer);

// One 1024-value row per id. An id outside the table takes the nearest row, with a warning.
std::vector<std::vector<float>> textEmbeddings(const std::vector<std::int64_t>& ids,
                                               const std::vector<float>& table);

// The frame budget of a chunk's raw text: (words + 2) seconds at 12.5 frames a second.
std::int64_t maxFrames(std::string_view text);

// Helpers of chunkText.
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
std::vector<std::string> splitLongSentence(std::string_view sentence,
                                           const SentencePieceTokenizer& tokenizer,
                                           std::int64_t maxTokens);
std::vector<std::string> splitClauses(std::string_view text);
std::vector<std::string> splitByWords(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                      std::int64_t maxTokens);

// One latent frame: scaled noise integrated over `steps` Euler steps of the flow decoder's
// velocity. Throws PocketTTSError::processingFailed for a negative or non-finite temperature or a
// missing velocity output; a prediction's own error passes through.
std::vector<float> sampleLatent(const platform::ml::MultiArray& transformerOut, std::int64_t steps,
                                const platform::ml::Model& flowDecoder, SeededRNG& rng,
                                float temperature);

// Uniform draws for the noise are k = next(noiseDrawBound), k in [0, 2^24], read as k * 2^-24.
inline constexpr std::uint32_t noiseDrawBound = 16777217;
// One noise value from a pair of draws (the first one's range starts at the smallest positive
// float, so k1 = 0 stays finite): the cosine half of Box-Muller, times scale.
float noiseValue(std::uint32_t k1, std::uint32_t k2, float scale);

// The decoder's velocity at latent x between times s and t.
std::vector<float> flowVelocity(const platform::ml::MultiArray& transformerOut,
                                const std::vector<float>& latent, float s, float t,
                                const platform::ml::Model& flowDecoder);

// A new float32 [1, count] array of the source's first count values.
platform::ml::MultiArray prefixArray(const platform::ml::MultiArray& source, std::int64_t count);

// --- Key/value cache ---

// Every layer's cache and position, as the step models take and return them. A step replaces
// the arrays, so an earlier copy of a state keeps the arrays it had.
struct KVCacheState {
    std::vector<platform::ml::MultiArray> caches;     // [2, 1, 512, 16, 64] as made here
    std::vector<platform::ml::MultiArray> positions;  // [1]; element 0 is the position

    // New arrays of the same shapes, types and contents.
    KVCacheState deepCopy() const;
    // Layer 0's position as a whole number for log lines. The models own its type and value:
    // none, a non-finite one or one beyond 64 bits shows as 0.
    long long shownPosition() const;
};

// L zeroed caches at position 0.
KVCacheState makeKVCacheState(std::int64_t layerCount);
// A shipped voice's snapshot placed in L fresh caches, positions at the stored offsets.
// Throws PocketTTSError::processingFailed for another layer count, more than 512 positions or a
// layer of the wrong size.
KVCacheState makeKVCacheState(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layerCount);

// [1, 1, count] float32 of values[offset, offset + count); processingFailed when the range is
// not inside the values.
platform::ml::MultiArray makeEmbeddingArray(const std::vector<float>& values, std::int64_t offset,
                                            std::int64_t count);

// One cond_step prediction; the state takes the model's cache and position outputs.
void runCondStep(const platform::ml::MultiArray& conditioning, KVCacheState& state,
                 const platform::ml::Model& model, const std::vector<std::string>& cacheKeys,
                 const std::vector<std::string>& positionKeys);

struct FlowLMStepResult {
    platform::ml::MultiArray transformerOut;
    float eosLogit = 0;
};
// One flowlm_step prediction: the transformer output and the end-of-speech logit.
FlowLMStepResult runFlowLMStep(const platform::ml::MultiArray& sequence,
                               const platform::ml::MultiArray& bosEmbedding, KVCacheState& state,
                               const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys);

// The voice part of a prefill: the snapshot, or bos-before-voice and the audio prompt's rows
// through cond_step, or nothing.
KVCacheState prefillVoice(const PocketTtsVoiceData& voiceData,
                          const std::optional<std::vector<float>>& bosBeforeVoice,
                          const platform::ml::Model& condModel,
                          const std::vector<std::string>& cacheKeys,
                          const std::vector<std::string>& positionKeys);
// A fresh cache holding the voice and then the text rows (1024 values each).
KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                            const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice,
                            const platform::ml::Model& condModel,
                            const std::vector<std::string>& cacheKeys,
                            const std::vector<std::string>& positionKeys);
// The text rows through cond_step, one step each.
void appendTextRows(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
                    const platform::ml::Model& condModel, const std::vector<std::string>& cacheKeys,
                    const std::vector<std::string>& positionKeys);

// --- Mimi decoding ---

struct MimiState {
    std::map<std::string, platform::ml::MultiArray> tensors;  // by state input name
};

// The decoder's starting state: each tensor from "constants_bin/mimi_init_state/<name>.bin"
// when that file holds exactly its values, else zeros. Throws processingFailed for a state
// shape with a negative entry or too many elements.
MimiState loadInitialMimiState(const std::filesystem::path& languageRoot,
                               const std::map<std::string, std::vector<std::int64_t>>& stateShapes);

// One frame: 1920 samples from 32 latent values; the state takes the model's state outputs.
std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                  const platform::ml::Model& model, const std::string& audioOutput,
                                  const std::vector<PocketTtsMimiKeys::StatePair>& stateMapping);

// The first count values as float32, read through the array's type and strides. Throws
// processingFailed for an array neither float32 nor float16 or holding fewer values.
std::vector<float> readFloats(const platform::ml::MultiArray& array, std::int64_t count);

// --- Generation ---

// One decoded 80 ms frame.
struct AudioFrame {
    std::vector<float> samples;     // 1920 at 24000 Hz, as the Mimi decoder gave them
    std::int64_t frameIndex = 0;    // the step within its chunk, from 0
    std::int64_t chunkIndex = 0;    // from 0
    std::int64_t chunkCount = 0;    // chunks of the text
    std::optional<std::int64_t> utteranceIndex;  // a session's text number; none otherwise
};

struct SynthesisResult {
    std::vector<std::uint8_t> audio;  // WAV, 16-bit mono 24000 Hz
    std::vector<float> samples;       // before the WAV's normalisation, filtered when asked
    std::int64_t frameCount = 0;
    std::optional<std::int64_t> eosStep;
};

// Frames produced on a thread of their own, read in order. Destroying or cancelling the stream
// stops the generation and waits for the step in flight; an error on the generation thread ends
// the stream with that error, after the frames made before it.
class FrameStream {
  public:
    using Body = std::function<void(Channel<AudioFrame>& frames, std::stop_token stop)>;
    // Runs `body` on a new thread; the stream ends when it returns or throws.
    explicit FrameStream(Body body);
    FrameStream(FrameStream&&) noexcept = default;
    FrameStream& operator=(FrameStream&&) noexcept = default;
    ~FrameStream();

    // The next frame; none once the stream has ended. Rethrows the generation's error.
    std::optional<AudioFrame> next() { return channel_->next(); }
    // As next(); a stop request ends the wait with CancellationError.
    std::optional<AudioFrame> next(std::stop_token stop) { return channel_->next(std::move(stop)); }

    // Asks the generation to stop before its next step, without waiting.
    void requestStop() noexcept;
    // Stops the generation and waits for it; frames already made can still be read.
    void cancel();

  private:
    std::shared_ptr<Channel<AudioFrame>> channel_;
    std::jthread thread_;
};

// The store the operations below read, set for the current thread by a ModelStoreBinding.
PocketTtsModelStore* modelStoreContext() noexcept;

class ModelStoreBinding {
  public:
    explicit ModelStoreBinding(PocketTtsModelStore& store) noexcept;
    ~ModelStoreBinding();
    ModelStoreBinding(const ModelStoreBinding&) = delete;
    ModelStoreBinding& operator=(const ModelStoreBinding&) = delete;

  private:
    PocketTtsModelStore* previous_;
};

// The frames of a text, generated chunk by chunk until each chunk's end of speech or its frame
// budget. A seed not given is drawn from the system's random source. Throws before any thread
// starts for a missing store context, a missing model, key or constant, an unusable temperature
// or voice; later errors end the stream.
FrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                std::optional<std::uint64_t> seed, float temperature,
                                std::int64_t maxTokensPerChunk, PocketTtsLanguage language);
FrameStream synthesizeStreaming(std::string_view text, std::string_view voice,
                                std::optional<std::uint64_t> seed, float temperature,
                                std::int64_t maxTokensPerChunk, PocketTtsLanguage language);

// All frames of a text joined, optionally filtered, and encoded as WAV. A stop request ends the
// call with CancellationError: audio cut short is never returned.
SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                           std::optional<std::uint64_t> seed, float temperature, bool postProcess,
                           std::int64_t maxTokensPerChunk, PocketTtsLanguage language,
                           std::stop_token stop = {});
SynthesisResult synthesize(std::string_view text, std::string_view voice,
                           std::optional<std::uint64_t> seed, float temperature, bool postProcess,
                           std::int64_t maxTokensPerChunk, PocketTtsLanguage language,
                           std::stop_token stop = {});

// The collected synthesis's filtering at 24000 Hz: high-pass at 80 Hz, then (3 samples or more)
// a -3 dB shelf at 6000 Hz.
void postProcess(std::vector<float>& samples);

// The first flowlm input of a chunk: [1, 1, 32] of NaN.
platform::ml::MultiArray makeStartSequence();
// [1, 1, 32] of a latent's first 32 values.
platform::ml::MultiArray makeSequence(const std::vector<float>& latent);
// [32] of the bos embedding's first 32 values.
platform::ml::MultiArray makeBosEmbedding(const std::vector<float>& bosEmbedding);

}  // namespace sonaveil::PocketTtsSynthesizer
