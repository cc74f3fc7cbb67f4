// Times MagpieLocalSampler::sampleCodes for one decoder step at the shipped sizes (decoder width
// 768, 8 codebooks of 2024 codes, local width 256, feed-forward 1024) on one core, without and
// with guidance. Both sides get a warm-up and alternate over the rounds; the medians give steps
// per second, printed as a multiple of the 21.5 code frames per second of speech. Goal: at least
// 5x real time without guidance.
#include <cstdio>
#include <random>
#include <vector>

#include "PairedRounds.hpp"
#include "accel/BlasThreads.hpp"
#include "sonaveil/tts/magpie/MagpieLocalSampler.hpp"

namespace {

using namespace sonaveil;

std::vector<float> randomValues(std::size_t count, std::mt19937& gen, float scale) {
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> out(count);
    for (float& v : out) v = dist(gen);
    return out;
}

MagpieLocalSampler shippedSampler() {
    std::mt19937 gen(7);
    MagpieLocalTransformerWeights w;  // the shipped sizes are the defaults
    const auto d = static_cast<std::size_t>(w.localDim);
    const auto dModel = static_cast<std::size_t>(w.dModel);
    const auto ffn = static_cast<std::size_t>(w.ffnDim);
    const auto codes = static_cast<std::size_t>(w.numCodesPerCodebook);
    w.inProjWeight = randomValues(d * dModel, gen, 0.03f);
    w.inProjBias = randomValues(d, gen, 0.01f);
    w.posEmbedding = randomValues(static_cast<std::size_t>(w.maxPositions) * d, gen, 0.1f);
    w.norm1Weight = std::vector<float>(d, 1.0f);
    w.norm2Weight = std::vector<float>(d, 1.0f);
    w.saQkvWeight = randomValues(3 * d * d, gen, 0.06f);
    w.saOWeight = randomValues(d * d, gen, 0.06f);
    w.ffnConv1Weight = randomValues(ffn * d, gen, 0.06f);
    w.ffnConv2Weight = randomValues(d * ffn, gen, 0.03f);
    std::vector<std::vector<float>> embeddings;
    for (std::int64_t c = 0; c < w.numCodebooks; ++c) {
        w.outProjWeights.push_back(randomValues(codes * d, gen, 0.06f));
        w.outProjBiases.push_back(randomValues(codes, gen, 0.01f));
        embeddings.push_back(randomValues(codes * dModel, gen, 0.5f));
    }
    return MagpieLocalSampler(MagpieLocalTransformer(std::move(w)), std::move(embeddings));
}

}  // namespace

int main() {
    constexpr int kSteps = 40;
    constexpr int kRounds = 9;
    constexpr double kFramesPerSecond = 21.5;
    const platform::accel::BlasThreadLimit oneCore(1);
    const MagpieLocalSampler sampler = shippedSampler();
    std::mt19937 gen(11);
    const std::vector<float> hidden = randomValues(768, gen, 1.0f);
    const std::vector<float> uncond = randomValues(768, gen, 1.0f);
    MagpieSynthesisOptions plain;
    MagpieSynthesisOptions guided;
    guided.cfgScale = 2.5f;
    long checksum = 0;

    const auto steps = [&](const MagpieSynthesisOptions& options) {
        MagpieSamplerRng rng(42);
        for (int s = 0; s < kSteps; ++s) {
            for (const std::int32_t code :
                 sampler.sampleCodes(hidden, std::span<const float>(uncond), false, options, rng)) {
                checksum += code;
            }
        }
    };
    const auto medians = bench_support::pairedMedians(
        kRounds, [&] { steps(plain); }, [&] { steps(guided); });
    const double plainRate = kSteps / medians.first;
    const double guidedRate = kSteps / medians.second;
    std::printf("MagpieLocalSampler::sampleCodes, one core, %d steps per round, median of %d\n",
                kSteps, kRounds);
    std::printf("  without guidance: %.1f steps/s = %.1fx real time (goal: 5x)\n", plainRate,
                plainRate / kFramesPerSecond);
    std::printf("  with guidance:    %.1f steps/s = %.1fx real time\n", guidedRate,
                guidedRate / kFramesPerSecond);
    std::printf("  guidance costs %.2fx the time of a plain step (checksum %ld)\n",
                medians.second / medians.first, checksum);
    return 0;
}
