/*
 * Transcribes audio by running three models in turn, preprocessor to mel features, encoder, then
 * decoder to CTC logits, and greedily decoding the logits with the manager's vocabulary and blank
 * id. Every input is padded with zeros or cut to exactly maxAudioSamples_ samples before the
 * preprocessor sees it, and the true length goes in separately. Each model output is fetched by
 * name and a missing one throws ASRError. load downloads and loads the models and fixes 240000
 * samples at 16000 Hz, 15 seconds of audio.
 */
#include "sonaveil/vocabulary/ctc/CtcZhCnManager.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AudioConverter.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "vocabulary/ctc/CtcLogits.hpp"
#include "foundation/NumberText.hpp"

namespace sonaveil {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("CtcZhCnManager");
    return instance;
}

std::optional<MultiArray> arrayOutput(const platform::ml::FeatureProvider& output,
                                      const std::string& name) {
    auto value = output.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

// Trims Unicode white space and line breaks from both ends.
std::string trimWhitespace(const std::string& text) {
    // Scanning stops at the first byte sequence that is not valid UTF-8 (c < 0), so such bytes are
    // kept rather than trimmed.
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        // U8_PREV moves previous back to the start of the character before it, never past begin.
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string seconds(double value) {
    return detail::fixed(value, 2);
}

}  // namespace

std::unique_ptr<CtcZhCnManager> CtcZhCnManager::load(
    bool useInt8Encoder, const std::optional<platform::ml::ModelConfiguration>& configuration,
    const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) {
    const auto folder =
        Models::download(std::nullopt, useInt8Encoder, false, false, progressHandler, stop);
    auto models = Models::load(folder, useInt8Encoder, configuration, progressHandler, stop);
    // 240000 samples at 16000 Hz give at most 15 seconds per call.
    return std::make_unique<CtcZhCnManager>(std::move(models), 240000, 16000);
}

CtcZhCnManager::CtcZhCnManager(Models models, int maxAudioSamples, int sampleRate)
    : models_(std::move(models)), maxAudioSamples_(maxAudioSamples), sampleRate_(sampleRate) {
    if (maxAudioSamples_ < 0) throw std::invalid_argument("maxAudioSamples must not be negative");
}

std::string CtcZhCnManager::transcribe(std::span<const float> audio,
                                       std::optional<int> audioLength) {
    // Without an explicit length the whole span counts, capped at INT32_MAX so the cast cannot
    // overflow.
    return transcribeFitted(
        audio,
        audioLength.value_or(static_cast<int>(std::min<std::size_t>(audio.size(), INT32_MAX))));
}

std::string CtcZhCnManager::transcribe(const std::filesystem::path& audioURL) {
    std::vector<float> samples;
    {
        // Scoped so the converter is destroyed before the models run.
        const AudioConverter converter(static_cast<double>(sampleRate_));
        samples = converter.resampleAudioFile(audioURL);
    }
    return transcribeFitted(samples,
                            static_cast<int>(std::min<std::size_t>(samples.size(), INT32_MAX)));
}

std::string CtcZhCnManager::transcribeFitted(std::span<const float> audio, int audioLength) {
    if (audioLength < 0) throw std::invalid_argument("audioLength must not be negative");
    const auto limit = static_cast<std::size_t>(maxAudioSamples_);
    // Example: 320000 samples at 16000 Hz is 20 s, so 15 s are transcribed and 5 s dropped with a
    // warning.
    if (audio.size() > limit) {
        logger().warning("Audio is " + seconds(static_cast<double>(audio.size()) / sampleRate_) +
                         " s long; transcribing the first " +
                         seconds(static_cast<double>(limit) / sampleRate_) + " s and dropping " +
                         seconds(static_cast<double>(audio.size() - limit) / sampleRate_) + " s");
    }
    // The models take a fixed-size input, so shorter audio is padded with zeros up to the limit.
    std::vector<float> fitted(limit, 0.0f);
    std::copy_n(audio.begin(), std::min(audio.size(), limit), fitted.begin());

    const MelFeatures features = runPreprocessor(fitted, audioLength);
    const MultiArray encoded = runEncoder(features.mel, features.melLength);
    const MultiArray logits = runDecoder(encoded);
    return greedyDecode(logits);
}

CtcZhCnManager::MelFeatures CtcZhCnManager::runPreprocessor(std::span<const float> audio,
                                                            int audioLength) {
    MultiArray signal({1, maxAudioSamples_}, MultiArrayDataType::float32);
    std::copy_n(audio.begin(), std::min<std::size_t>(audio.size(), maxAudioSamples_),
                signal.dataAs<float>());
    MultiArray length({1}, MultiArrayDataType::int32);
    // The stated length is capped to the buffer so the preprocessor is never told of samples it
    // did not get.
    length.dataAs<std::int32_t>()[0] = std::min(audioLength, maxAudioSamples_);
    const auto output = models_.preprocessor->prediction(
        DictionaryFeatureProvider({{"audio_signal", signal}, {"audio_length", length}}));
    auto mel = arrayOutput(*output, "mel");
    auto melLength = arrayOutput(*output, "mel_length");
    if (!mel || !melLength) {
        throw ASRError::processingFailed(
            "Failed to extract mel or mel_length from preprocessor output");
    }
    return {*mel, *melLength};
}

MultiArray CtcZhCnManager::runEncoder(const MultiArray& mel, const MultiArray& melLength) {
    const auto output = models_.encoder->prediction(
        DictionaryFeatureProvider({{"audio_signal", mel}, {"length", melLength}}));
    auto encoded = arrayOutput(*output, "encoder_output");
    if (!encoded) throw ASRError::processingFailed("Failed to extract encoder_output from encoder");
    return *encoded;
}

MultiArray CtcZhCnManager::runDecoder(const MultiArray& encoderOutput) {
    const auto output =
        models_.decoder->prediction(DictionaryFeatureProvider({{"encoder_output", encoderOutput}}));
    auto logits = arrayOutput(*output, "ctc_logits");
    if (!logits) throw ASRError::processingFailed("Failed to extract ctc_logits from decoder");
    return *logits;
}

std::string CtcZhCnManager::greedyDecode(const MultiArray& logits) {
    // The logits come from a model file: their rank and type are checked before reading.
    std::string problem;
    const auto dense = ctc::readFirstBatch(logits, problem);
    if (!dense) throw ASRError::processingFailed("Decoder output ctc_logits " + problem);
    std::string joined;
    int previous = -1;
    // A frame with an empty vocabulary axis gives id 0 through argmaxLowestIndex; a blank between
    // two equal ids lets the second one through.
    for (std::int64_t t = 0; t < dense->frames; ++t) {
        const int k = ctc::argmaxLowestIndex(dense->row(t), dense->vocabularySize);
        if (k != models_.blankId && k != previous) {
            const auto it = models_.vocabulary.find(k);
            if (it != models_.vocabulary.end()) joined += it->second;
        }
        previous = k;
    }
    // Unlike tokensToText, this trims all Unicode white space, not only spaces and tabs.
    return trimWhitespace(StringUtils::wordBoundaryMarkersToSpaces(joined));
}

}  // namespace sonaveil
