/*
 * Fake Mandarin CTC model sets whose frame winners are read straight from the audio, in two forms.
 * makeZhCnModels builds in-process callables: the preprocessor keeps every 10th sample as a
 * one-value mel frame, the encoder copies its audio_signal input to encoder_output, and the
 * decoder gives log score 0 to the id equal to each frame's value and -10 to every other id.
 * writeZhCnModelSet writes compiled models to disk that do the same for 100 frames of 2400
 * samples, scoring each id by minus its squared distance from the frame value. zhAudio builds
 * matching audio, filling everything else with the blank 7000. ZhCnCalls lets a test see each
 * audio_length the preprocessor received.
 */
#pragma once
// Mandarin CTC model sets for tests. The winner on frame t is the audio sample at t x 10 (in
// process) or t x 2400 (on disk), read as a token id: the audio spells out the tokens.
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ml/CallableModel.hpp"
#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/vocabulary/ctc/CtcZhCnManager.hpp"

namespace sonaveil::test {

constexpr int kZhVocabularySize = 7001;  // ids 0..6999 and the blank 7000

// Each drop flag removes one output so a test can check the manager's missing-output error;
// flatLogits hands back a rank-2 logits view, which the manager must refuse.
struct ZhCnModelOptions {
    bool dropMel = false;
    bool dropMelLength = false;
    bool dropEncoderOutput = false;
    bool dropLogits = false;
    bool flatLogits = false;  // rank 2 instead of 3
};

// Shared through a shared_ptr that each lambda captures by value; the preprocessor appends under
// the mutex.
struct ZhCnCalls {
    std::mutex mutex;
    std::vector<int> audioLengths;
};

// In process: 10 samples per frame.
inline CtcZhCnManager::Models makeZhCnModels(const ParakeetModelSet::Vocabulary& vocabulary,
                                             ZhCnModelOptions options = {},
                                             std::shared_ptr<ZhCnCalls> calls = nullptr) {
    using platform::ml::CallableModel;
    using platform::ml::FeatureProvider;
    using platform::ml::Model;
    using platform::ml::ModelState;
    using platform::ml::MultiArray;
    using platform::ml::MultiArrayDataType;
    CtcZhCnManager::Models models;
    models.preprocessor = CallableModel::make({}, [=](const FeatureProvider& in, ModelState*) {
        const auto audio = in.featureValue("audio_signal")->multiArrayValue();
        const auto length = in.featureValue("audio_length")->multiArrayValue();
        if (calls) {
            std::lock_guard lock(calls->mutex);
            // This records the length the caller passed, not the sample count, so a test can see
            // how the audio was fitted (for example 50, or a cap of 60).
            calls->audioLengths.push_back(static_cast<int>(length->value(0)));
        }
        // Integer division drops a partial trailing frame: 25 samples give 2 frames.
        const std::int64_t frames = audio->count() / 10;
        MultiArray mel({1, frames, 1}, MultiArrayDataType::float32);
        for (std::int64_t t = 0; t < frames; ++t) mel.setValue(t, audio->value(t * 10));
        Model::Features out;
        if (!options.dropMel) out["mel"] = mel;
        // mel_length echoes the audio length rather than the frame count.
        if (!options.dropMelLength) out["mel_length"] = *length;
        return out;
    });
    models.encoder = CallableModel::make({}, [=](const FeatureProvider& in, ModelState*) {
        Model::Features out;
        if (!options.dropEncoderOutput)
            out["encoder_output"] = *in.featureValue("audio_signal")->multiArrayValue();
        return out;
    });
    models.decoder = CallableModel::make({}, [=](const FeatureProvider& in, ModelState*) {
        const auto encoded = in.featureValue("encoder_output")->multiArrayValue();
        // The encoder output is [1, frames, 1], so axis 1 holds the frame count.
        const std::int64_t frames = encoded->shape()[1];
        // Stored vocabulary-major, so the decoder's reader must follow the strides.
        MultiArray storage({kZhVocabularySize, frames}, MultiArrayDataType::float32);
        for (std::int64_t i = 0; i < storage.count(); ++i) storage.setValue(i, -10.0);
        for (std::int64_t t = 0; t < frames; ++t) {
            // Storage is [vocabulary, frames], so (id, t) sits at id * frames + t; with 6 frames
            // and winner 5 on frame 2 that is index 32. The cast truncates the float sample to an
            // id.
            storage.setValue(static_cast<std::int64_t>(encoded->value(t)) * frames + t, 0.0);
        }
        Model::Features out;
        if (options.dropLogits) return out;
        // In both views step 1 moves one frame and step frames moves one id, so logits[0, t, k]
        // reads storage[k * frames + t].
        out["ctc_logits"] =
            options.flatLogits
                ? MultiArray::view(storage, 0, {frames, kZhVocabularySize}, {1, frames})
                : MultiArray::view(storage, 0, {1, frames, kZhVocabularySize},
                                   {kZhVocabularySize * frames, 1, frames});
        return out;
    });
    models.vocabulary = vocabulary;
    // Matches the filler that zhAudio writes, so padded frames decode as blanks.
    models.blankId = 7000;
    return models;
}

// Samples whose frame starts (every 10th sample) carry the winners.
inline std::vector<float> zhAudio(const std::vector<int>& winners, int frameSamples = 10) {
    // Only the first sample of each frame is read; the filler 7000 makes the remaining samples the
    // blank too.
    std::vector<float> samples(winners.size() * static_cast<std::size_t>(frameSamples), 7000.0f);
    for (std::size_t t = 0; t < winners.size(); ++t)
        samples[t * static_cast<std::size_t>(frameSamples)] = static_cast<float>(winners[t]);
    return samples;
}

// On disk: a full zh-CN set of tiny compiled models, 100 frames of 2400 samples.
inline std::filesystem::path writeZhCnModelSet(const std::filesystem::path& root,
                                               const std::string& vocabularyJson) {
    using W = platform::ml::testing::ModelWriter;
    const auto folder = root / "parakeet-ctc-zh-cn";
    std::filesystem::create_directories(folder);
    W pre;
    // 240000 samples are 100 frames of 2400, which is 15 s at 16000 samples a second.
    pre.input("audio_signal", "fp32", {1, 240000}).input("audio_length", "int32", {1});
    pre.op("framed", W::type("fp32", {1, 100, 2400}), "reshape",
           {{"x", "audio_signal"}, {"shape", W::ints({1, 100, 2400})}});
    // Keeping the first sample of each frame gives the one mel value that carries the winner.
    pre.op("mel", W::type("fp32", {1, 100, 1}), "slice_by_index",
           {{"x", "framed"}, {"begin", W::ints({0, 0, 0})}, {"end", W::ints({1, 100, 1})}});
    // Adding zero passes audio_length through unchanged as mel_length.
    pre.op("mel_length", W::type("int32", {1}), "add", {{"x", "audio_length"}, {"y", W::int32(0)}});
    pre.output("mel").output("mel_length").write(folder / "Preprocessor.mlmodelc");

    // Both encoder files are written as identities, so either encoder choice loads and decodes the
    // same.
    for (const char* name : {"Encoder-v2-int8.mlmodelc", "Encoder-v1-fp32.mlmodelc"}) {
        W enc;
        enc.input("audio_signal", "fp32", {1, 100, 1}).input("length", "int32", {1});
        enc.op("encoder_output", W::type("fp32", {1, 100, 1}), "add",
               {{"x", "audio_signal"}, {"y", W::fp32(0)}});
        enc.output("encoder_output").write(folder / name);
    }

    W dec;
    dec.input("encoder_output", "fp32", {1, 100, 1});
    std::vector<float> ids(kZhVocabularySize);
    for (int i = 0; i < kZhVocabularySize; ++i)
        ids[static_cast<std::size_t>(i)] = static_cast<float>(i);
    // The ids 0..7000, shaped to broadcast against each frame's single value.
    dec.weight("ids", "fp32", {1, 1, kZhVocabularySize}, ids);
    // The logits are -(id - x)^2, which peak at 0 where id equals x: for x = 9, id 9 scores 0
    // while ids 8 and 10 score -1.
    dec.op("distance", W::type("fp32", {1, 100, kZhVocabularySize}), "sub",
           {{"x", "ids"}, {"y", "encoder_output"}});
    dec.op("squared", W::type("fp32", {1, 100, kZhVocabularySize}), "mul",
           {{"x", "distance"}, {"y", "distance"}});
    dec.op("ctc_logits", W::type("fp32", {1, 100, kZhVocabularySize}), "mul",
           {{"x", "squared"}, {"y", W::fp32(-1)}});
    dec.output("ctc_logits").write(folder / "Decoder.mlmodelc");

    // Written exactly as given, so a test chooses the vocabulary's JSON form.
    std::ofstream(folder / "vocab.json") << vocabularyJson;
    return folder;
}

}  // namespace sonaveil::test
