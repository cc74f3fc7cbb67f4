#pragma once
// PocketTTS's stateless synthesis steps: text cut into token-budgeted chunks, each prepared,
// tokenised and embedded, and one latent frame decoded from seeded noise by the flow decoder.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/Model.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsConstants.hpp"
#include "sonaveil/tts/pocket_tts/SeededRNG.hpp"
#include "sonaveil/tts/pocket_tts/SentencePieceTokenizer.hpp"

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

}  // namespace sonaveil::PocketTtsSynthesizer
