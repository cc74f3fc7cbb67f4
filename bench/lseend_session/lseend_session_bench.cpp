// Ten minutes of audio fed to an LS-EEND diarizer session in 100 ms blocks, with a model that
// does no work (its outputs are its state inputs and zero probabilities), against the log-mel
// front end alone over the same audio, in the same one-second windows. What remains is the
// session's own cost: buffering, normalisation, windowing, the model call's bookkeeping and the
// timeline. Prints both real-time factors and the ratio of their times; the goal is at most 1.5x.
//
// Each round runs both sides in alternating order after a warm-up; the median round counts.
//
// Usage: lseend_session_bench [minutes of audio, default 10] [rounds, default 5]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "BenchAudio.hpp"
#include "ml/CallableModel.hpp"
#include "sonaveil/diarization/lseend/LSEENDDiarizer.hpp"
#include "sonaveil/foundation/AudioMelSpectrogram.hpp"

using namespace sonaveil;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

namespace {

// The sizes of the released models: 1 s chunks of 10 frames, 23 mel bands.
LSEENDMetadata metadata() {
    LSEENDMetadata m;
    m.chunkSize = 10;
    m.frameDurationSeconds = 0.1f;
    m.maxSpeakers = 4;
    m.sampleRate = 16000;
    m.maxNspks = 4;
    m.hopLength = 160;
    m.winLength = 400;
    m.nMels = 23;
    m.contextSize = 7;
    m.subsampling = 10;
    m.convDelay = 2;
    m.nUnits = 256;
    m.nHeads = 4;
    m.encNLayers = 4;
    m.decNLayers = 2;
    m.convKernelSize = 15;
    return m;
}

platform::ml::FeatureDescription feature(const std::string& name, const Shape& shape) {
    return platform::ml::FeatureDescription::multiArray(name, shape);
}

std::shared_ptr<LSEENDModel> idleModel() {
    const LSEENDMetadata m = metadata();
    const LSEENDState shapes(m);
    platform::ml::ModelDescription d;
    d.inputDescriptions.push_back(feature("features", {1, m.melFrames(), m.nMels}));
    d.inputDescriptions.push_back(feature("valid_mask", {m.chunkSize}));
    const auto tensors = shapes.tensors();
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        d.inputDescriptions.push_back(
            feature(std::string(LSEENDState::inputNames[i]), tensors[i]->shape()));
        d.outputDescriptions.push_back(
            feature(std::string(LSEENDState::outputNames[i]), tensors[i]->shape()));
    }
    d.outputDescriptions.push_back(feature("probs", {1, m.chunkSize, m.maxSpeakers}));
    d.creatorDefinedMetadata["config"] = m.encode();
    const MultiArray zeros({1, m.chunkSize, m.maxSpeakers}, MultiArrayDataType::float32);
    auto model = platform::ml::CallableModel::make(
        d, [zeros](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
            platform::ml::Model::Features out;
            for (std::size_t i = 0; i < LSEENDState::inputNames.size(); ++i) {
                out.emplace(std::string(LSEENDState::outputNames[i]),
                            *in.featureValue(std::string(LSEENDState::inputNames[i])));
            }
            out.emplace("probs", zeros);
            return out;
        });
    return std::make_shared<LSEENDModel>(model);
}

using bench_support::median;
using bench_support::secondsSince;
using bench_support::speechLikeAudio;

std::int64_t runSession(const std::shared_ptr<LSEENDModel>& model,
                        const std::vector<float>& audio) {
    LSEENDDiarizer diarizer(model);
    const std::size_t block = 1600;
    for (std::size_t at = 0; at < audio.size(); at += block) {
        diarizer.process(std::span(audio).subspan(at, std::min(block, audio.size() - at)),
                         std::nullopt);
    }
    diarizer.finalizeSession();
    return diarizer.numFramesProcessed();
}

std::size_t runMel(const std::vector<float>& audio) {
    const LSEENDMetadata m = metadata();
    AudioMelSpectrogram mel(16000, static_cast<int>(m.nMels), 512, 160, 400, 1, 0.0f, 1e-10f,
                            AudioMelSpectrogram::LogFloorMode::clamped, true);
    // The same analysis the session runs: one-second windows with the FFT's context, one
    // after the other.
    const std::size_t chunk = 16000, window = chunk + 512 - 160;
    std::size_t frames = 0;
    for (std::size_t at = 0; at + window <= audio.size(); at += chunk) {
        frames += mel.computeFlatTransposed(std::span(audio).subspan(at, window),
                                            AudioMelSpectrogram::PaddingMode::prePadded)
                      .frameCount;
    }
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const auto audio = speechLikeAudio(static_cast<std::size_t>(minutes * 60 * 16000));
    const double audioSeconds = static_cast<double>(audio.size()) / 16000.0;
    const auto model = idleModel();

    // Warm-up: both sides once.
    const std::int64_t frames = runSession(model, audio);
    const std::size_t melFrames = runMel(audio);

    std::vector<double> session, mel;
    for (int r = 0; r < rounds; ++r) {
        auto timeSession = [&] {
            const auto start = std::chrono::steady_clock::now();
            if (runSession(model, audio) != frames) std::abort();
            session.push_back(secondsSince(start));
        };
        auto timeMel = [&] {
            const auto start = std::chrono::steady_clock::now();
            if (runMel(audio) != melFrames) std::abort();
            mel.push_back(secondsSince(start));
        };
        if (r % 2 == 0) {
            timeSession();
            timeMel();
        } else {
            timeMel();
            timeSession();
        }
    }
    const double s = median(session);
    const double m = median(mel);
    std::printf("audio: %.1f min, %lld model frames, %zu mel frames, %d rounds\n", minutes,
                static_cast<long long>(frames), melFrames, rounds);
    std::printf("session in 100 ms blocks: %.3f s (real-time factor %.4f)\n", s, s / audioSeconds);
    std::printf("log-mel front end alone:  %.3f s (real-time factor %.4f)\n", m, m / audioSeconds);
    std::printf("ratio session / front end: %.2fx (goal: at most 1.5x)\n", s / m);
    return 0;
}
