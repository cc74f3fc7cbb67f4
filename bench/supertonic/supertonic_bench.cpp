// Times Supertonic3Manager::synthesize of a 2,000-character text with 5 denoising steps, the
// models answering at once (the estimator hands its latent back, the vocoder a ready buffer),
// so that what is timed is the engine's own work: chunking, normalising, indexing, tensors,
// noise and joining. After a warm-up the median of the rounds counts, printed as a multiple of
// real time. Goal: over 200x.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "BenchAudio.hpp"
#include "ml/CallableModel.hpp"
#include "sonaveil/tts/supertonic/Supertonic3Manager.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ml::CallableModel;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// Each directory name matches a key of `models` in main, which the loader hook looks up by the
// folder's last path component.
void writeFolder(const fs::path& folder) {
    for (const char* name : {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc",
                             "VectorEstimator.mlmodelc", "Vocoder.mlmodelc"}) {
        fs::create_directories(folder / name);
    }
    std::ofstream(folder / "tts.json") << sonaveil::Supertonic3Config().encode();
    std::string table = "[0";
    // A JSON array of 0x3000 (12,288) integers: entry 0 is 0 and entry i is i % 200, so entry 201
    // is 1.
    for (int i = 1; i < 0x3000; ++i) table += "," + std::to_string(i % 200);
    std::ofstream(folder / "unicode_indexer.json") << table << "]";
}

// The sentence is 80 characters long, so 24 copies reach 1920, and 1920 + 80 <= 2000 lets a 25th
// in; the padding then appends nothing. It only matters if the sentence changes length.
std::string text2000() {
    const std::string sentence =
        "The quick brown fox, who had been waiting since dawn, jumped over the lazy dog. ";
    std::string text;
    while (text.size() + sentence.size() <= 2000) text += sentence;
    text.append(2000 - text.size(), 'a');
    return text;
}

}  // namespace

int main() {
    const fs::path base = fs::temp_directory_path() / ("supertonic-bench-" + std::to_string(::getpid()));
    writeFolder(base / "supertonic-3");

    // The immediately invoked lambda lets the array be filled and still be const.
    const MultiArray duration = [] {
        MultiArray d({1}, MultiArrayDataType::float32);
        d.setValue(0, 5.0);  // seconds per chunk
        return d;
    }();
    const MultiArray embedding({1, 128, 256}, MultiArrayDataType::float32);
    std::mutex wavMutex;
    // Buffers are made once per length and reused, so rounds after the warm-up pay for no output
    // allocation.
    std::map<std::int64_t, MultiArray> wavs;  // one buffer per latent length
    const auto models = std::map<std::string, std::shared_ptr<Model>>{
        {"DurationPredictor.mlmodelc",
         CallableModel::make({}, [&](const FeatureProvider&, auto*) {
             return Model::Features{{"duration", duration}};
         })},
        {"TextEncoder.mlmodelc", CallableModel::make({}, [&](const FeatureProvider&, auto*) {
             return Model::Features{{"text_emb", embedding}};
         })},
        {"VectorEstimator.mlmodelc", CallableModel::make({}, [](const FeatureProvider& in, auto*) {
             // Hands the noisy latent straight back, so each denoising step leaves the latent
             // unchanged.
             return Model::Features{{"denoised_latent", *in.featureValue("noisy_latent")}};
         })},
        {"Vocoder.mlmodelc", CallableModel::make({}, [&](const FeatureProvider& in, auto*) {
             // The latent's last dimension sets the output length: a latent of length 10 gives a
             // buffer of 30,720 samples.
             const std::int64_t t = in.featureValue("latent")->multiArray()->shape().back();
             // Guards the map in case the manager calls the vocoder from more than one thread.
             std::lock_guard lock(wavMutex);
             auto it = wavs.find(t);
             if (it == wavs.end())
                 it = wavs.emplace(t, MultiArray({1, t * 3072}, MultiArrayDataType::float32)).first;
             return Model::Features{{"wav", it->second}};
         })},
    };
    sonaveil::Supertonic3Manager::Hooks hooks;
    // The configuration is ignored; `at` throws if a folder name has no entry in `models`.
    hooks.loader = [&](const fs::path& folder, const platform::ml::ModelConfiguration&) {
        return models.at(folder.filename().string());
    };
    const auto manager =
        sonaveil::Supertonic3Manager::create(base, platform::ml::ComputeUnits::cpuOnly, hooks);
    // Each data vector's length is the product of its shape: 1 × 50 × 256 = 12,800 and 1 × 8 × 16
    // = 128.
    const sonaveil::Supertonic3VoiceStyle voice{"bench", std::vector<float>(12800, 0.1f), {1, 50, 256},
                                                std::vector<float>(128, 0.1f), {1, 8, 16}};
    const std::string text = text2000();

    float audioSeconds = 0;
    const auto run = [&] {
        // The 5 is the number of denoising steps; the reported duration is kept as the amount of
        // audio the timing is set against.
        audioSeconds = manager->synthesize(text, "en", voice, 5, 1.0f, 0.3f).duration;
    };
    // The warm-up also fills the vocoder's buffer cache, so the timed rounds reuse it.
    run();  // warm-up

    constexpr int kRounds = 9;
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(bench_support::secondsSince(start));
    }
    // The folder is removed only after every round, once no synthesis needs it.
    fs::remove_all(base);
    const double median = bench_support::median(times);
    std::printf("2,000 characters, 5 steps, models that answer at once; median of %d rounds after a "
                "warm-up\n",
                kRounds);
    std::printf("  synthesis: %8.2f ms for %.1f s of audio\n", median * 1e3, audioSeconds);
    // The result is seconds of audio per second of work: for example, 100 s of audio in a 0.5 s
    // median is 200x.
    std::printf("ratio audio/synthesis: %.1fx real time (goal: > 200)\n", audioSeconds / median);
    return 0;
}
