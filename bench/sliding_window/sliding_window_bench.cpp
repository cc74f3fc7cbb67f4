// What the sliding-window transcriber costs on top of its decoding: ten minutes of audio
// streamed through SlidingWindowAsrManager (0.1 s buffers, its recognition thread, seams, texts
// and updates) against runChunkInference called directly on the same windows with the same
// padding and one carried decoder state, also on a thread of its own. The models decode only
// blanks, so the time left is the transcriber's own. Prints the ratio (goal: at most 1.2) and,
// since models this idle make any ratio large, the transcriber's own cost per minute of audio:
// the difference of the two sides, which a real model's decoding does not change.
//
// Each pushed buffer is one hand-off to the recognition thread, which with models this cheap
// is most of the difference; the buffer length is therefore a parameter.
//
//   sliding_window_bench [rounds] [buffer ms]     (defaults: 11 rounds, 100 ms buffers)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <thread>

#include "asr/support/ChunkTestSupport.hpp"
#include "sonaveil/foundation/AudioConverter.hpp"
#include "sonaveil/streaming/SlidingWindowAsrManager.hpp"
#include "sonaveil/streaming/SlidingWindowBuffer.hpp"

using namespace sonaveil;
using namespace sonaveil::test;

namespace {

constexpr std::size_t kSamples = 10 * 60 * 16000;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wall time and the process's CPU time (all threads) of one run.
struct Times {
    double wall = 0;
    double cpu = 0;
};

double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

class Stopwatch {
  public:
    Times elapsed() const {
        return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(),
                cpuNow() - cpu_};
    }

  private:
    std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
    double cpu_ = cpuNow();
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    const std::size_t bufferSamples =
        static_cast<std::size_t>(std::clamp(argc > 2 ? std::atoi(argv[2]) : 100, 1, 60000)) * 16;
    const SlidingWindowAsrConfig config = SlidingWindowAsrConfig::shortContext();
    const AsrModels models = chunkModels();
    const std::vector<float> samples = chunkRecording(kSamples, {});

    // The windows the transcriber cuts, in order.
    std::vector<SlidingWindow> windows;
    {
        SlidingWindowBuffer buffer(config);
        for (std::size_t start = 0; start < samples.size(); start += 16000) {
            const std::size_t count = std::min<std::size_t>(16000, samples.size() - start);
            for (auto& window : buffer.append(std::span(samples).subspan(start, count))) {
                windows.push_back(std::move(window));
            }
        }
        while (auto window = buffer.drainNext()) windows.push_back(std::move(*window));
    }
    std::vector<AudioConverter::PcmBuffer> buffers;
    for (std::size_t start = 0; start < samples.size(); start += bufferSamples) {
        const auto frames =
            static_cast<std::uint32_t>(std::min(bufferSamples, samples.size() - start));
        auto buffer =
            AudioConverter::PcmBuffer::make(AudioConverter::defaultTargetFormat(), frames);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), frames,
                    buffer->floatChannelData(0));
        buffer->setFrameLength(frames);
        buffers.push_back(std::move(*buffer));
    }

    AsrManager direct(config.asrConfig(), models);
    auto runDirect = [&] {
        const Stopwatch watch;
        // On a thread of its own, as the transcriber decodes on its recognition thread: both
        // sides pay for starting a thread and for that thread's allocations.
        std::jthread([&] {
            TdtDecoderState state(direct.decoderLayerCount());
            for (const auto& window : windows) {
                std::vector<float> padded = window.samples;
                const int valid = static_cast<int>(padded.size());
                padded.resize(std::max<std::size_t>(padded.size(), 240000), 0.0f);
                direct.runChunkInference(padded, valid, std::nullopt, state, 0, window.isLast, 0,
                                         std::nullopt, std::nullopt, std::nullopt);
            }
        }).join();
        return watch.elapsed();
    };
    auto runStreamed = [&] {
        // Handed over as a capture callback does, each buffer moved in.
        std::vector<AudioConverter::PcmBuffer> fresh = buffers;
        SlidingWindowAsrManager manager(config);
        manager.initialize(models);
        manager.start(AudioSource::microphone);
        const Stopwatch watch;
        for (auto& buffer : fresh) manager.streamAudio(std::move(buffer));
        manager.finish();
        const Times elapsed = watch.elapsed();
        if (manager.processedChunks() != static_cast<int>(windows.size())) {
            std::fprintf(stderr, "streamed %d windows, expected %zu\n", manager.processedChunks(),
                         windows.size());
            std::exit(1);
        }
        return elapsed;
    };

    runDirect();  // warm-up: array caches, first-use page faults
    runStreamed();
    std::vector<Times> directTimes;
    std::vector<Times> streamedTimes;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            directTimes.push_back(runDirect());
            streamedTimes.push_back(runStreamed());
        } else {
            streamedTimes.push_back(runStreamed());
            directTimes.push_back(runDirect());
        }
    }
    auto medianOf = [](const std::vector<Times>& times, double Times::*field) {
        std::vector<double> values;
        for (const auto& t : times) values.push_back(t.*field);
        return median(values);
    };
    const double dWall = medianOf(directTimes, &Times::wall);
    const double sWall = medianOf(streamedTimes, &Times::wall);
    const double dCpu = medianOf(directTimes, &Times::cpu);
    const double sCpu = medianOf(streamedTimes, &Times::cpu);
    std::printf("10 minutes, shortContext: %zu windows, %zu buffers of %zu samples\n",
                windows.size(), buffers.size(), bufferSamples);
    std::printf("median of %d rounds, sides alternated\n", rounds);
    std::printf("runChunkInference directly: %.3f s wall, %.3f s CPU\n", dWall, dCpu);
    std::printf("SlidingWindowAsrManager:    %.3f s wall, %.3f s CPU\n", sWall, sCpu);
    std::printf("ratio: %.3f wall, %.3f CPU (goal <= 1.2)\n", sWall / dWall, sCpu / dCpu);
    const double minutes = static_cast<double>(kSamples) / 16000.0 / 60.0;
    std::printf("the manager's own cost per audio minute: %.2f ms wall, %.2f ms CPU\n",
                1e3 * (sWall - dWall) / minutes, 1e3 * (sCpu - dCpu) / minutes);
    return 0;
}
