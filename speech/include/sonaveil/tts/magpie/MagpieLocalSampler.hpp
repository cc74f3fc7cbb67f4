#pragma once
// The processor side of one Magpie decoder step: the published MT19937 generator and the
// categorical draw over it, the one-layer local transformer, and the sampler that turns one
// decoder hidden state into one code per codebook (guidance, forbidden ids, top-k, temperature).
// A fixed seed reproduces the same codes.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "sonaveil/tts/magpie/MagpieConstantsBundle.hpp"
#include "sonaveil/tts/magpie/MagpieTypes.hpp"

namespace sonaveil {

// MT19937 exactly as published; also a uniform random bit generator of 64-bit words.
class MagpieMT19937 {
  public:
    using result_type = std::uint64_t;
    static constexpr std::size_t stateSize = 624;

    explicit MagpieMT19937(std::uint32_t seed) { this->seed(seed); }

    void seed(std::uint32_t seed) noexcept;
    std::uint32_t nextUInt32() noexcept;
    // The first draw in the low 32 bits, the second in the high 32 bits.
    std::uint64_t nextUInt64() noexcept;
    // [0, 1) with 53-bit resolution, from two draws.
    double nextDouble() noexcept;
    // An index drawn in proportion to the weights (negative ones count as 0); the last index
    // without a draw when their total is not positive. Throws std::invalid_argument when empty.
    std::size_t sampleIndex(std::span<const double> weights);

    static constexpr result_type min() noexcept { return 0; }
    static constexpr result_type max() noexcept { return std::numeric_limits<result_type>::max(); }
    result_type operator()() noexcept { return nextUInt64(); }

  private:
    void regenerate() noexcept;

    std::array<std::uint32_t, stateSize> mt_{};
    std::int64_t mti_ = stateSize;
};

// The sampler's random source: an MT19937 seeded with the low 32 bits of the given seed, or with
// 4 bytes of the system's random source when there is none.
class MagpieSamplerRng {
  public:
    explicit MagpieSamplerRng(std::optional<std::uint64_t> seed);

    // An index drawn in proportion to the probabilities (negative ones count as 0), using two
    // 32-bit draws; the last index without a draw when their total is not positive, -1 for an
    // empty list.
    std::int64_t sampleIndex(std::span<const float> probabilities);

    MagpieMT19937& mt() noexcept { return mt_; }

  private:
    MagpieMT19937 mt_;
};

// One pre-norm transformer layer of width localDim with a single full-width causal attention
// head and a GELU feed-forward block, between an input projection from the decoder width and
// one logits head per codebook.
class MagpieLocalTransformer {
  public:
    // Throws std::invalid_argument when a tensor's size disagrees with the record's dimensions.
    explicit MagpieLocalTransformer(MagpieLocalTransformerWeights weights);

    const MagpieLocalTransformerWeights& weights() const noexcept { return weights_; }

    // The layer over the first length × localDim values of `sequence` (length 1 to
    // maxPositions); returns length × localDim values.
    std::vector<float> forward(std::span<const float> sequence, std::int64_t length) const;
    // Each row minus its mean, over the root of its variance plus 1e-5, times `weight`.
    std::vector<float> layerNorm(std::span<const float> rows, std::int64_t rowCount,
                                 std::span<const float> weight) const;
    // inProjWeight × v + inProjBias, from dModel to localDim values.
    std::vector<float> inputProjection(std::span<const float> v) const;
    // outProjWeights[c] × h + outProjBiases[c], from localDim values to the codebook's logits.
    std::vector<float> codebookLogits(std::span<const float> h, std::int64_t codebook) const;
    // The tanh approximation of GELU, in place.
    static void gelu(std::span<float> values);

  private:
    MagpieLocalTransformerWeights weights_;
};

class MagpieLocalSampler {
  public:
    // The audio-code embedding tables (one per codebook, numCodesPerCodebook × dModel values)
    // feed each chosen code back. Throws std::invalid_argument when they do not fit the
    // transformer, or when its codebooks outnumber its positions.
    MagpieLocalSampler(MagpieLocalTransformer lt, std::vector<std::vector<float>> audioEmbeddings);

    const MagpieLocalTransformer& lt() const noexcept { return lt_; }

    // One code per codebook, codebook 0 first. `uncondHidden` mixes in by options.cfgScale
    // unless that is exactly 1. Throws std::invalid_argument for a state of the wrong width.
    std::vector<std::int32_t> sampleCodes(std::span<const float> hidden,
                                          std::optional<std::span<const float>> uncondHidden,
                                          bool forbidEos, const MagpieSynthesisOptions& options,
                                          MagpieSamplerRng& rng) const;

    // Top-k truncation (ties at the threshold kept lowest index first), temperature, softmax
    // and a draw; without a usable distribution the first maximum of the logits as given,
    // without a draw.
    static std::int64_t sampleTopK(std::vector<float> logits, std::int64_t topK, float temperature,
                                   MagpieSamplerRng& rng);
    // The k-th largest value (k from 1 to the count; std::invalid_argument otherwise).
    static float kthLargest(std::span<const float> values, std::int64_t k);

    // Never sampled: the BOS id and the six ids after the EOS id.
    static constexpr std::array<std::int32_t, 7> forbiddenAudioTokens =
        MagpieConstants::forbiddenAudioTokens;
    // Masked while the caller forbids the end of speech.
    static constexpr std::array<std::int32_t, 1> eosForbiddenTokens = {
        MagpieConstants::audioEosId};

  private:
    MagpieLocalTransformer lt_;
    std::vector<std::vector<float>> audioEmbeddings_;
};

}  // namespace sonaveil
