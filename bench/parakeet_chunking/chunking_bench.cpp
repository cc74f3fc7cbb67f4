// Wall time of a chunked transcription of a 10-minute synthetic recording, decoded by one worker
// and by four; prints the speed-up (goal: at least 2.5x on 4 cores).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "asr/support/ChunkTestSupport.hpp"

using namespace sonaveil;
using namespace sonaveil::test;

namespace {

constexpr std::size_t kSamples = 10 * 60 * 16000;

double bestSeconds(int workers, const std::vector<float>& samples, std::size_t& tokens) {
    AsrManager manager(chunkConfig(workers), chunkModels());
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        TdtDecoderState state;
        const auto start = std::chrono::steady_clock::now();
        const ASRResult result = manager.transcribe(samples, state);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
    }
    return best;
}

}  // namespace

int main() {
    const int frames = static_cast<int>(kSamples / kFrameSamples);
    const auto samples = chunkRecording(kSamples, spacedTokens(2, frames - 20, 6));
    std::size_t tokensOne = 0;
    std::size_t tokensFour = 0;
    const double one = bestSeconds(1, samples, tokensOne);
    const double four = bestSeconds(4, samples, tokensFour);
    std::printf("10-minute recording, %zu tokens (%zu with four workers)\n", tokensOne, tokensFour);
    std::printf("hardware threads: %u\n", std::thread::hardware_concurrency());
    std::printf("1 worker:  %.3f s (%.0fx real time)\n", one, 600.0 / one);
    std::printf("4 workers: %.3f s (%.0fx real time)\n", four, 600.0 / four);
    std::printf("speed-up: %.2fx (goal >= 2.5x on 4 cores)\n", one / four);
    return 0;
}
