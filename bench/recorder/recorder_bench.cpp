// The recorder's capture path for one minute of 48 kHz stereo tap buffers (1024 frames each):
// mix-down, peak level, conversion to 16 kHz mono and append. Prints the speed against real
// time (goal: at least 200x) and the share of one CPU core the path takes while recording.
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <vector>

#include "audio/FakeCaptureEngine.hpp"
#include "dictation/AudioRecorder.hpp"
#include "logging/DebugLogger.hpp"
#include "settings/UserDefaults.hpp"

namespace {
// Counts CPU time of the whole process across all its threads, so work the recorder does off the
// delivering thread is counted too.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}
}  // namespace

int main() {
    constexpr double rate = 48000;
    constexpr double seconds = 60;
    constexpr size_t frames = 1024;
    // Works out to 60 × 48000 / 1024 = 2812.5, truncated to 2812 buffers, so a little under 60 s
    // of audio is actually fed in.
    const size_t buffers = static_cast<size_t>(seconds * rate / frames);

    // Buffers are interleaved stereo, left at even indices and right at odd ones. Time t runs on
    // across buffers, so the 440 Hz and 660 Hz tones have no seams.
    std::vector<std::vector<float>> input(buffers, std::vector<float>(frames * 2));
    for (size_t b = 0; b < buffers; ++b)
        for (size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(b * frames + i) / rate;
            input[b][2 * i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t));
            input[b][2 * i + 1] =
                static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660 * t));
        }

    const auto folder = std::filesystem::temp_directory_path() / "recorder-bench-log";
    parlowen::DebugLogger logger(folder, std::make_shared<platform::settings::InMemoryDefaults>());
    auto hardware = std::make_shared<platform::audio::FakeAudioHardware>();
    // The fake hardware reports 48 kHz stereo, so the recorder has to mix down and convert to
    // reach 16 kHz mono.
    hardware->format = {rate, 2};
    parlowen::AudioRecorder recorder(
        hardware->factory(), std::make_shared<platform::audio::FakeMicrophoneAuthorization>(),
        logger);

    double best = 1e9, bestCpu = 1e9;
    size_t produced = 0;
    // Three runs; the best wall time and the best CPU time are each kept on their own and may come
    // from different runs.
    for (int run = 0; run < 3; ++run) {
        recorder.startRecording();
        // The current engine is read after each start rather than once before the loop.
        auto* engine = hardware->current();
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& buffer : input) engine->deliverInterleaved(buffer, 2);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpuSeconds() - cpu0;
        // Stopping falls outside both measurements; the sample count reported is from the last
        // run.
        produced = recorder.stopRecording().size();
        best = std::min(best, wall);
        bestCpu = std::min(bestCpu, cpu);
    }
    std::printf("recorder conversion: %.0f s of 48 kHz stereo -> %zu samples at 16 kHz mono\n",
                seconds, produced);
    std::printf("time %.3f s, speed %.0fx real time (goal >= 200x): %s\n", best, seconds / best,
                seconds / best >= 200 ? "met" : "NOT met");
    // The share is the best CPU seconds over the 60 s the audio stands for.
    std::printf("CPU share while recording: %.2f%% of one core\n", 100.0 * bestCpu / seconds);
    std::filesystem::remove_all(folder);
    return 0;
}
