#pragma once
// Synthetic Parakeet models and recordings for the sliding-window transcriber's tests.
//
// A recording carries each encoder frame's (token, bin, probability, frame index) in its first
// four samples and again half a frame later, so a window that starts half a frame in (5 s is
// 62.5 frames) reads the same frames. The preprocessor takes any length up to 27 s in one pass
// (or exactly 15 s, as the real v3 preprocessor does); each call is recorded.
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asr/support/SyntheticParakeet.hpp"
#include "ml/CallableModel.hpp"
#include "sonaveil/asr/AsrModels.hpp"
#include "sonaveil/foundation/AudioConverter.hpp"
#include "sonaveil/streaming/SlidingWindowAsrManager.hpp"
#include "sonaveil/vocabulary/CtcTokenizer.hpp"
#include "vocabulary/support/SyntheticCtc.hpp"

namespace sonaveil::test::sliding {

inline constexpr int kBlank = 8192;
inline constexpr int kFrameSamples = 1280;
inline constexpr int kMaxFrames = 338;  // 27 s
inline constexpr std::int64_t kSampleRate = 16000;

// One token: its id and the probability the joint reports for it.
struct Token {
    int id = 0;
    float probability = 0.95f;
};
using Script = std::map<int, Token>;  // stream frame -> token

inline std::vector<float> recording(double seconds, const Script& script) {
    const auto count = static_cast<std::size_t>(seconds * kSampleRate);
    std::vector<float> samples(count, 0.0f);
    const std::size_t frames = (count + kFrameSamples - 1) / kFrameSamples;
    for (std::size_t f = 0; f < frames; ++f) {
        const auto it = script.find(static_cast<int>(f));
        const float values[4] = {float(it == script.end() ? kBlank : it->second.id), 1.0f,
                                 it == script.end() ? 0.5f : it->second.probability, float(f)};
        for (std::size_t copy : {std::size_t{0}, std::size_t{kFrameSamples / 2}}) {
            for (std::size_t k = 0; k < 4; ++k) {
                const std::size_t i = f * kFrameSamples + copy + k;
                if (i < count) samples[i] = values[k];
            }
        }
    }
    return samples;
}

// "▁w<id>" for ids 1..999.
inline AsrModels::Vocabulary vocabulary() {
    AsrModels::Vocabulary out;
    for (int id = 1; id < 1000; ++id) out[id] = "\u2581w" + std::to_string(id);
    return out;
}

inline std::string words(const std::vector<int>& ids) {
    std::string out;
    for (const int id : ids) out += (out.empty() ? "w" : " w") + std::to_string(id);
    return out;
}

// What one preprocessor call was given.
struct Read {
    int firstFrame = 0;  // the frame index the window's first frame carries
    int validLength = 0;
    std::int64_t length = 0;
    bool operator==(const Read&) const = default;
};

struct ModelLog {
    std::mutex mutex;
    std::vector<Read> reads;
    // Called before each preprocessing with its read; may block or throw.
    std::function<void(const Read&)> hook;

    std::vector<Read> all() {
        std::lock_guard lock(mutex);
        return reads;
    }
};

inline platform::ml::FeatureDescription rangeFeature(const std::string& name,
                                                     std::vector<platform::ml::SizeRange> ranges) {
    platform::ml::FeatureDescription d;
    d.name = name;
    platform::ml::MultiArrayConstraint constraint;
    for (const auto& r : ranges) constraint.shape.push_back(r.lower);
    constraint.dataType = platform::ml::MultiArrayDataType::float32;
    constraint.shapeConstraintType = platform::ml::ShapeConstraintType::range;
    constraint.sizeRangeForDimension = std::move(ranges);
    d.multiArrayConstraint = constraint;
    return d;
}

// Preprocessor and encoder in one step: any length up to 27 s gives ceil(n / 1280) frames.
// With fixedWindow, the preprocessor takes exactly 240000 samples (the real input).
inline AsrModels models(std::shared_ptr<ModelLog> log = nullptr, bool fixedWindow = false) {
    using platform::ml::CallableModel;
    using platform::ml::Model;
    using platform::ml::MultiArray;
    using platform::ml::MultiArrayDataType;
    platform::ml::ModelDescription pre;
    if (fixedWindow) {
        pre.inputDescriptions = {
            arrayFeature("audio_signal", {1, 240000}, MultiArrayDataType::float32)};
    } else {
        pre.inputDescriptions = {
            rangeFeature("audio_signal", {{1, 1}, {1, kMaxFrames * kFrameSamples}})};
    }
    pre.inputDescriptions.push_back(arrayFeature("audio_length", {1}, MultiArrayDataType::int32));
    pre.outputDescriptions = {rangeFeature("mel", {{1, 1}, {1, kMaxFrames}, {4, 4}}),
                              arrayFeature("mel_length", {1}, MultiArrayDataType::int32)};
    auto preprocessor = CallableModel::make(
        pre, [log](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
            const MultiArray audio = input(in, "audio_signal");
            const int valid = static_cast<int>(input(in, "audio_length").value(0));
            if (log) {
                const Read read{static_cast<int>(audio.value(3)), valid, audio.count()};
                std::function<void(const Read&)> hook;
                {
                    std::lock_guard lock(log->mutex);
                    log->reads.push_back(read);
                    hook = log->hook;
                }
                if (hook) hook(read);
            }
            const std::int64_t frames = (audio.count() + kFrameSamples - 1) / kFrameSamples;
            MultiArray mel({1, frames, 4}, MultiArrayDataType::float32);
            for (std::int64_t f = 0; f < frames; ++f) {
                for (std::int64_t k = 0; k < 4; ++k) {
                    const std::int64_t i = f * kFrameSamples + k;
                    if (i < audio.count()) mel.setValue(f * 4 + k, audio.value(i));
                }
            }
            Model::Features features;
            features.emplace("mel", mel);
            features.emplace("mel_length", input(in, "audio_length").clone());
            return features;
        });

    platform::ml::ModelDescription enc;
    enc.inputDescriptions = {rangeFeature("mel", {{1, 1}, {1, kMaxFrames}, {4, 4}}),
                             arrayFeature("mel_length", {1}, MultiArrayDataType::int32)};
    enc.outputDescriptions = {rangeFeature("encoder", {{1, 1}, {1024, 1024}, {1, kMaxFrames}}),
                              arrayFeature("encoder_length", {1}, MultiArrayDataType::int32)};
    auto encoder = CallableModel::make(
        enc, [](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
            const MultiArray mel = input(in, "mel");
            const std::int64_t frames = mel.shape()[1];
            MultiArray out({1, 1024, frames}, MultiArrayDataType::float32);
            for (std::int64_t f = 0; f < frames; ++f) {
                for (std::int64_t k = 0; k < 4; ++k)
                    out.setValue(k * frames + f, mel.value(f * 4 + k));
            }
            MultiArray length({1}, MultiArrayDataType::int32);
            length.setValue(0, std::ceil(input(in, "mel_length").value(0) / kFrameSamples));
            Model::Features features;
            features.emplace("encoder", out);
            features.emplace("encoder_length", length);
            return features;
        });
    return AsrModels(std::move(encoder), std::move(preprocessor), makeDecoder(),
                     makeJoint(1024, 0, nullptr, kBlank), nullptr, {}, vocabulary(),
                     AsrModelVersion::v3);
}

// 3 s centres without left context: window n covers [3(n-1), 3n+2) s, so a token 2-3 s into
// a centre is decoded by that window only.
inline SlidingWindowAsrConfig threeSecond() {
    return {3.0, 1.0, 0.0, 2.0, 10.0, 0.85, std::nullopt};
}

// Pushes the samples in buffers of `bufferSeconds` at 16 kHz mono float.
inline void stream(SlidingWindowAsrManager& manager, const std::vector<float>& samples,
                   double bufferSeconds = 1.0) {
    const auto step = static_cast<std::size_t>(bufferSeconds * kSampleRate);
    for (std::size_t start = 0; start < samples.size(); start += step) {
        const auto frames = static_cast<std::uint32_t>(std::min(step, samples.size() - start));
        auto buffer =
            AudioConverter::PcmBuffer::make(AudioConverter::defaultTargetFormat(), frames);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), frames,
                    buffer->floatChannelData(0));
        buffer->setFrameLength(frames);
        manager.streamAudio(*buffer);
    }
}

// Every update of a stream that has ended.
inline std::vector<SlidingWindowTranscriptionUpdate> drain(
    SlidingWindowAsrManager::UpdateStream& updates) {
    std::vector<SlidingWindowTranscriptionUpdate> out;
    while (auto update = updates.tryNext()) out.push_back(std::move(*update));
    return out;
}

// Points XDG_DATA_HOME (the default model folders) at a folder until the guard goes away.
class ScopedDataHome {
  public:
    explicit ScopedDataHome(const std::filesystem::path& folder) {
        if (const char* old = ::getenv("XDG_DATA_HOME")) old_ = old;
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    }
    ~ScopedDataHome() {
        if (old_) {
            ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }
    ScopedDataHome(const ScopedDataHome&) = delete;
    ScopedDataHome& operator=(const ScopedDataHome&) = delete;

  private:
    std::optional<std::string> old_;
};

// The CTC side of the test audio: a tokenizer of letters and the pieces of "velmora", written
// into the default CTC model folder (so point XDG_DATA_HOME at a temporary folder first), and
// models that read each frame's logits 8 samples into it (and again half a frame later), past
// the Parakeet values.
struct VelmoraCtc {
    static constexpr std::size_t kOffset = 8;

    std::shared_ptr<CtcTokenizer> tokenizer;
    CtcModels models;
    int blank = 0;

    static std::filesystem::path tokenizerFolder() {
        return CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    }

    VelmoraCtc() {
        const std::string boundary = "\u2581";
        std::map<std::string, int> ids = {{"<unk>", 0}, {boundary, 1}};
        for (char c = 'a'; c <= 'z'; ++c) ids[std::string(1, c)] = 2 + (c - 'a');
        std::string merges;
        auto merge = [&](const std::string& left, const std::string& right) {
            merges += (merges.empty() ? "\"" : ", \"") + left + " " + right + "\"";
            ids.emplace(left + right, static_cast<int>(ids.size()));
        };
        for (const auto& [left, right] :
             std::vector<std::pair<std::string, std::string>>{{boundary, "v"},
                                                              {boundary + "v", "e"},
                                                              {boundary + "ve", "l"},
                                                              {"m", "o"},
                                                              {"mo", "r"},
                                                              {"mor", "a"}}) {
            merge(left, right);
        }
        blank = static_cast<int>(ids.size());
        std::string vocab;
        for (const auto& [piece, id] : ids)
            vocab += (vocab.empty() ? "\"" : ", \"") + piece + "\": " + std::to_string(id);
        std::filesystem::create_directories(tokenizerFolder());
        std::ofstream(tokenizerFolder() / "tokenizer.json")
            << R"({"model": {"type": "BPE", "vocab": {)" << vocab << R"(}, "merges": [)" << merges
            << "]}}";
        tokenizer = CtcTokenizer::load(tokenizerFolder());
        ctc::MelOptions mel;
        mel.entries = blank + 1;
        mel.sampleOffset = kOffset;
        ctc::EncoderOptions encoder;
        encoder.entries = blank + 1;
        models = ctc::makeModels(mel, encoder);
        for (int id = 0; id < blank; ++id) models.vocabulary[id] = "t" + std::to_string(id);
    }

    // "Velmora" and terms-1 fillers.
    CustomVocabularyContext vocabulary(int terms, float minSimilarity = 0.0f) const {
        CustomVocabularyContext context;
        context.terms.emplace_back("Velmora", std::nullopt, std::nullopt, std::nullopt,
                                   tokenizer->encode("velmora"));
        for (int i = 1; i < terms; ++i) {
            context.terms.emplace_back("filler" + std::to_string(i), std::nullopt, std::nullopt,
                                       std::nullopt, tokenizer->encode("filler"));
        }
        context.minSimilarity = minSimilarity;
        return context;
    }

    // Blank is likely on every frame except the frames from each of `starts` on, which carry
    // "velmora"'s CTC tokens, one every second frame.
    void say(std::vector<float>& samples, const std::vector<int>& starts) const {
        const std::size_t frames = samples.size() / kFrameSamples;
        auto set = [&](std::size_t frame, int entry, float value) {
            for (const std::size_t copy : {std::size_t{0}, std::size_t{kFrameSamples / 2}}) {
                samples[frame * kFrameSamples + copy + kOffset + static_cast<std::size_t>(entry)] =
                    value;
            }
        };
        for (std::size_t f = 0; f < frames; ++f) set(f, blank, 10.0f);
        for (int frame : starts) {
            for (const int token : tokenizer->encode("velmora")) {
                set(static_cast<std::size_t>(frame), blank, 0.0f);
                set(static_cast<std::size_t>(frame), token, 10.0f);
                frame += 2;
            }
        }
    }
};

}  // namespace sonaveil::test::sliding
