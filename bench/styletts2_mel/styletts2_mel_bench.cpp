// Times StyleTTS2MelExtractor::compute over 60 s of 24 kHz speech-like audio with the engine's
// settings: one warm-up, then the median of the rounds, printed as a multiple of real time.
#include <cstdio>
#include <vector>

#include "PairedRounds.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Constants.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2MelExtractor.hpp"

int main() {
    namespace C = sonaveil::StyleTTS2Constants;
    constexpr double seconds = 60.0;
    constexpr int rounds = 9;
    const auto audio = bench_support::speechLikeAudio(static_cast<std::size_t>(seconds * C::sampleRate));
    const sonaveil::StyleTTS2MelExtractor extractor(C::nFFT, C::winLength, C::hopLength, C::nMels,
                                                    C::melSampleRate, C::melMean, C::melStd,
                                                    C::logEps);
    std::int64_t frames = 0;
    const auto work = [&] { frames = extractor.compute(audio).frames; };
    work();  // warm-up
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) times.push_back(bench_support::secondsOf(work));
    const double median = bench_support::median(times);
    std::printf("StyleTTS2 reference mel of 60 s at 24 kHz (%lld frames), median of %d rounds\n",
                static_cast<long long>(frames), rounds);
    std::printf("  StyleTTS2MelExtractor::compute: %8.2f ms\n", median * 1e3);
    std::printf("ratio to real time: %.1fx (goal: >= 100x)\n", seconds / median);
    return 0;
}
