// Times eight chunks of text through MagpieSynthesizer's chunked synthesis, where each chunk's
// codec decode runs on its own thread while the next chunk is generated, against the same eight
// chunks synthesized one after another from their tokens. The in-process decoder step and codec
// burn processor time: each codec call as much as one chunk's generation takes, so the decodes
// are worth hiding. One warm-up of each side, sides alternated, medians compared. Goal: at least
// 1.5x from the overlap with two free cores.
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PairedRounds.hpp"
#include "TempDir.hpp"
#include "accel/BlasThreads.hpp"
#include "sonaveil/tts/magpie/MagpieChunker.hpp"
#include "sonaveil/tts/magpie/MagpieSynthesizer.hpp"
#include "tts/magpie/MagpieEngineSupport.hpp"

namespace {

using namespace sonaveil;
using namespace sonaveil::magpietest;

constexpr int kRounds = 5;
constexpr std::int64_t kFramesPerChunk = 6;
constexpr double kStepSeconds = 0.02;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Spins until this thread has used `seconds` of processor time.
void burn(double seconds) {
    const double until = threadSeconds() + seconds;
    volatile double sink = 1.0;
    while (threadSeconds() < until) {
        for (int i = 0; i < 1000; ++i) sink = sink * 1.0000001 + 1e-9;
    }
}

}  // namespace

int main() {
    const platform::accel::BlasThreadLimit oneCore(1);
    testsupport::TempDir root;
    const fs::path repo = root.path() / "magpie-tts";
    writeEngineRepository(repo);

    auto script = std::make_shared<EngineScript>();
    script->hidden = [](std::int64_t step) {
        return std::pair<float, float>{step == kFramesPerChunk ? 1.0f : 0.0f,
                                       static_cast<float>(step % 10)};
    };
    script->stepWork = [] { burn(kStepSeconds); };
    auto store = std::make_shared<MagpieModelStore>(
        root.path(), platform::ml::ComputeUnits::cpuOnly, std::set{MagpieLanguage::english},
        MagpieNanocodecPrecision::fp32, engineLoader(makeEngineModels(script)));
    store->load();
    auto tokenizer = std::make_shared<MagpieTokenizer>(repo / "tokenizer", 99);
    const MagpieSynthesizer synth(store, tokenizer);

    std::string text;
    for (int i = 0; i < 8; ++i) text += "Hello world, hello world, hello world now. ";
    const auto chunks = MagpieChunker::chunk(text, MagpieLanguage::english);
    MagpieSynthesisOptions options;
    options.topK = 1;
    options.minFrames = 0;
    options.seed = 5;
    options.peakNormalize = false;
    std::vector<MagpieTokenizedText> tokens;
    for (const auto& chunk : chunks)
        tokens.push_back(tokenizer->encode(chunk.text, MagpieLanguage::english, options));

    // The codec burns what one chunk's generation took.
    const double generation = bench_support::secondsOf(
        [&] { synth.generateFrames(tokens[0], MagpieSpeaker::john, options); });
    script->codecWork = [generation] { burn(generation); };

    std::int64_t overlappedFrames = 0, sequentialFrames = 0;
    const auto medians = bench_support::pairedMedians(
        kRounds,
        [&] {
            overlappedFrames =
                synth.synthesize(text, MagpieSpeaker::john, MagpieLanguage::english, options).codeCount;
        },
        [&] {
            sequentialFrames = 0;
            for (const auto& t : tokens)
                sequentialFrames += synth.synthesize(t, MagpieSpeaker::john, options).codeCount;
        });
    std::printf("chunks: %zu, frames: %lld overlapped, %lld one after another\n", chunks.size(),
                static_cast<long long>(overlappedFrames), static_cast<long long>(sequentialFrames));
    std::printf("one chunk's generation: %.3f s (the codec burns as much per chunk)\n", generation);
    std::printf("overlapped decodes:   %.3f s (median of %d)\n", medians.first, kRounds);
    std::printf("one after another:    %.3f s (median of %d)\n", medians.second, kRounds);
    std::printf("speed-up from overlapping the decodes: %.2fx (goal: at least 1.5x)\n",
                medians.second / medians.first);
    return chunks.size() == 8 && overlappedFrames == sequentialFrames ? 0 : 1;
}
