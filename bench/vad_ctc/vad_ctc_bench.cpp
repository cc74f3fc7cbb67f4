// Speed of the voice-activity loop and of CTC prefix beam search on ten minutes of audio, as
// multiples of real time. The voice-activity model answers from outputs made once, so the time
// is the loop's own: shaping, pooled buffers, dispatch and state copies. The beam search runs on
// 80 ms frames over 7001 tokens (beam 10, 10 candidates per frame) with a 10,000-word bigram
// model. Each figure is the median of several rounds after a warm-up.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ml/CallableModel.hpp"
#include "sonaveil/streaming/vad/VadManager.hpp"
#include "sonaveil/vocabulary/ctc/CtcDecoding.hpp"

using namespace sonaveil;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

constexpr double kSeconds = 600.0;

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double medianSeconds(int rounds, const std::function<void()>& work) {
    work();  // warm-up
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) times.push_back(secondsOf(work));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::shared_ptr<platform::ml::Model> idleVadModel() {
    MultiArray probability({1, 1}, MultiArrayDataType::float32);
    probability.setValue(0, 0.5);
    MultiArray state({1, 128}, MultiArrayDataType::float32);
    return platform::ml::CallableModel::make({}, [=](const platform::ml::FeatureProvider&,
                                                     platform::ml::ModelState*) {
        return platform::ml::Model::Features{
            {"vad_output", probability}, {"new_hidden_state", state}, {"new_cell_state", state}};
    });
}

}  // namespace

int main() {
    // --- Voice activity ---
    VadManager vad(VadConfig::defaultConfig(), idleVadModel());
    std::vector<float> samples(static_cast<std::size_t>(kSeconds * 16000));
    std::mt19937 random(1);
    std::uniform_real_distribution<float> audio(-0.5f, 0.5f);
    for (float& s : samples) s = audio(random);
    std::size_t chunks = 0;
    const double vadSeconds =
        medianSeconds(5, [&] { chunks = vad.processAudioSamples(samples).size(); });
    std::printf(
        "processAudioSamples: %zu chunks of 10 min in %.3f s: %.0fx real time (goal >= 1000x)\n",
        chunks, vadSeconds, kSeconds / vadSeconds);

    // --- Prefix beam search ---
    constexpr int kTokens = 7001;
    constexpr int kBlank = 7000;
    constexpr int kWords = 10000;
    CtcVocabulary vocabulary;
    for (int id = 0; id < kBlank; ++id) {
        vocabulary[id] =
            id % 3 == 0 ? "\u2581w" + std::to_string(id % kWords) : std::to_string(id % 10);
    }
    const auto arpa = std::filesystem::temp_directory_path() / "vad_ctc_bench.arpa";
    {
        std::ofstream out(arpa);
        out << "\\data\\\nngram 1=" << kWords << "\nngram 2=" << kWords * 5 << "\n\n\\1-grams:\n";
        for (int w = 0; w < kWords; ++w) out << "-4.0\tw" << w << "\t-0.3\n";
        out << "\n\\2-grams:\n";
        for (int w = 0; w < kWords; ++w) {
            for (int k = 1; k <= 5; ++k)
                out << "-1.5\tw" << w << "\tw" << (w * 7 + k) % kWords << "\n";
        }
        out << "\n\\end\\\n";
    }
    const ARPALanguageModel lm = ARPALanguageModel::load(arpa);
    std::filesystem::remove(arpa);

    const std::size_t frames = static_cast<std::size_t>(kSeconds / 0.08);
    std::vector<std::vector<float>> logProbs(frames, std::vector<float>(kTokens));
    std::uniform_int_distribution<int> token(0, kBlank - 1);
    std::uniform_real_distribution<float> spread(-2.0f, 0.0f);
    for (auto& row : logProbs) {
        for (float& x : row) x = std::log(0.1f / kTokens) + spread(random);
        // Half the frames are blank; the others favour one token, a few its neighbours.
        const int winner = random() % 2 ? kBlank : token(random);
        row[static_cast<std::size_t>(winner)] = std::log(0.8f);
        row[static_cast<std::size_t>((winner + 1) % kTokens)] = std::log(0.05f);
        row[kBlank] = std::max(row[kBlank], std::log(0.05f));
    }
    std::string text;
    const double beamSeconds = medianSeconds(3, [&] {
        text = ctcPrefixBeamSearch(logProbs, vocabulary, &lm, 10, kBlank, 0.5f, 1.0f, 10);
    });
    std::printf(
        "ctcPrefixBeamSearch: %zu frames of 10 min in %.3f s: %.1fx real time (goal >= 50x), "
        "%zu bytes of text\n",
        frames, beamSeconds, kSeconds / beamSeconds, text.size());
    return 0;
}
