// Times the log-mel front end against whisper.cpp's log-mel computation over the same 60 s of
// audio, one thread each, and prints the ratio (below 1: ours is faster).
#include <whisper.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "test_model/TinyWhisperModel.hpp"
#include "sonaveil/foundation/AudioMelSpectrogram.hpp"

namespace {

// Returns the fastest of `runs` timings, so one-off pauses from the scheduler or cache misses on a
// cold run do not count; with `runs` at 0 it returns 1e30.
double bestSeconds(int runs, const std::function<void()>& body) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

std::vector<float> testAudio(std::size_t n) {
    // The fixed seed makes the noise, and so the audio, identical on every run of the benchmark.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> audio(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Sample index to seconds at 16 kHz: sample 16000 is t = 1.0.
        const float t = static_cast<float>(i) / 16000.0f;
        audio[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * t) +
                   0.1f * std::sin(2.0f * 3.14159265f * 1870.0f * t) + noise(rng);
    }
    return audio;
}

}  // namespace

int main() {
    const int nMels = 128;
    const int runs = 7;
    // 60 s at 16 kHz gives 960,000 samples.
    const auto audio = testAudio(60 * 16000);

    // The no-op callback silences whisper.cpp's logging so that only the results are printed.
    whisper_log_set([](enum ggml_log_level, const char*, void*) {}, nullptr);
    // The process id in the name keeps two benchmarks running at once from overwriting each
    // other's model file.
    const auto modelFile = std::filesystem::temp_directory_path() /
                           ("speech-mel-bench-" + std::to_string(::getpid()) + ".bin");
    parlowen::testmodel::TinyWhisperOptions modelOptions;
    modelOptions.nMels = nMels;
    parlowen::testmodel::writeTinyWhisperModel(modelFile, modelOptions);
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(modelFile.c_str(), params);
    // The file is removed straight after the load attempt, so it is gone on the failure path below
    // as well.
    std::filesystem::remove(modelFile);
    if (ctx == nullptr) {
        std::fprintf(stderr, "whisper.cpp could not load the tiny model\n");
        return 1;
    }
    whisper_state* state = whisper_init_state(ctx);
    if (state == nullptr) {
        std::fprintf(stderr, "whisper.cpp could not make a state\n");
        whisper_free(ctx);
        return 1;
    }

    int whisperFrames = 0;
    const double whisperTime = bestSeconds(runs, [&] {
        // The last argument is the thread count, held at 1 to match the single-threaded front end;
        // a failure is reported but the timing still runs.
        if (whisper_pcm_to_mel_with_state(ctx, state, audio.data(), static_cast<int>(audio.size()),
                                          1) != 0) {
            std::fprintf(stderr, "whisper_pcm_to_mel_with_state failed\n");
        }
        // The frame count is read after each run; every run sees the same audio, so the last value
        // stands for all of them.
        whisperFrames = whisper_n_len_from_state(state);
    });

    sonaveil::AudioMelSpectrogram
        mel;  // 128 bands, 512-point transform, 400-sample window, hop 160
    std::size_t ourFrames = 0;
    const double ourTime = bestSeconds(runs, [&] {
        const auto result = mel.computeFlat(audio);
        ourFrames = result.frameCount;
    });

    std::printf("log-mel of 60 s audio, %d bands, 1 thread, best of %d runs\n", nMels, runs);
    std::printf("  whisper.cpp whisper_pcm_to_mel_with_state: %8.2f ms (%d frames)\n",
                whisperTime * 1e3, whisperFrames);
    std::printf("  AudioMelSpectrogram.computeFlat:            %8.2f ms (%zu frames)\n",
                ourTime * 1e3, ourFrames);
    std::printf("ratio ours/whisper.cpp: %.3f (goal: <= 1.0)\n", ourTime / whisperTime);

    whisper_free_state(state);
    whisper_free(ctx);
    return 0;
}
