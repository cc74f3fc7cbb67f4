// One window through the preprocessor, encoder and TDT decoder.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/asr/AsrManager.hpp"
#include "sonaveil/asr/TdtDecoderV2.hpp"
#include "sonaveil/asr/TdtDecoderV3.hpp"
#include "sonaveil/foundation/ASRConstants.hpp"
#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/foundation/MLArrayCache.hpp"

namespace sonaveil {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

constexpr int frameSamples = ASRConstants::samplesPerEncoderFrame;
constexpr int windowSamples = ASRConstants::maxModelSamples;

std::string sortedJoined(const std::set<std::string>& names) {
    std::string out;
    for (const auto& name : names) {  // std::set is already in ascending order
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// Hands the window's sample array back to the shared cache however the window ends.
class ReturnToCache {
  public:
    explicit ReturnToCache(MultiArray array) : array_(std::move(array)) {}
    ~ReturnToCache() { MLArrayCache::shared().returnArray(array_); }
    ReturnToCache(const ReturnToCache&) = delete;
    ReturnToCache& operator=(const ReturnToCache&) = delete;

  private:
    MultiArray array_;
};

}  // namespace

// The audio array comes from the shared cache at shape {1, n} and is not returned here; the caller
// must give it back. runChunkInference does this through ReturnToCache. audio_length is
// validLength when it is given, otherwise n.
std::shared_ptr<FeatureProvider> AsrManager::preparePreprocessorInput(
    std::span<const float> samples, std::optional<int> validLength) const {
    const auto n = static_cast<std::int64_t>(samples.size());
    MultiArray audio = MLArrayCache::shared().getArray({1, n}, MultiArrayDataType::float32);
    // One row: the n samples are contiguous whatever the padding after them.
    if (n > 0) std::memcpy(audio.dataPointer(), samples.data(), samples.size() * sizeof(float));
    MultiArray length({1}, MultiArrayDataType::int32);
    length.setValue(0, validLength.value_or(static_cast<int>(n)));
    return std::make_shared<DictionaryFeatureProvider>(
        std::map<std::string, FeatureValue>{{"audio_signal", audio}, {"audio_length", length}});
}

// When the preprocessor output already names every encoder input, it is passed through unchanged.
// Otherwise each input is taken from that output first and from fallback second; runChunkInference
// uses the preprocessor's own input as fallback. The first input found in neither throws, and the
// message lists both name sets.
std::shared_ptr<FeatureProvider> AsrManager::prepareEncoderInput(
    const platform::ml::Model& encoder, const std::shared_ptr<FeatureProvider>& preprocessorOutput,
    const FeatureProvider& fallback) {
    const auto& inputs = encoder.modelDescription().inputDescriptions;
    const bool complete = std::all_of(inputs.begin(), inputs.end(), [&](const auto& d) {
        return preprocessorOutput->featureValue(d.name).has_value();
    });
    if (complete) return preprocessorOutput;
    std::map<std::string, FeatureValue> features;
    for (const auto& d : inputs) {
        auto value = preprocessorOutput->featureValue(d.name);
        if (!value) value = fallback.featureValue(d.name);
        if (!value) {
            throw ASRError::processingFailed(
                "Missing required encoder input: " + d.name +
                ". Available inputs: " + sortedJoined(preprocessorOutput->featureNames()) +
                ", fallback inputs: " + sortedJoined(fallback.featureNames()));
        }
        features.emplace(d.name, *value);
    }
    return std::make_shared<DictionaryFeatureProvider>(std::move(features));
}

// Rounds n up to a whole number of encoder frames. The samples come back unchanged when padding is
// disabled, when n is already a multiple, or when rounding up would pass one window. The returned
// valid length includes the zero padding.
std::pair<std::vector<float>, int> AsrManager::padToEncoderFrames(std::vector<float> samples,
                                                                  bool enabled) {
    const auto n = static_cast<std::int64_t>(samples.size());
    if (!enabled) return {std::move(samples), static_cast<int>(n)};
    const std::int64_t padded = ASRConstants::calculateEncoderFrames(n) * frameSamples;
    if (padded == n || padded > windowSamples) return {std::move(samples), static_cast<int>(n)};
    samples.resize(static_cast<std::size_t>(padded), 0.0f);
    return {std::move(samples), static_cast<int>(padded)};
}

// The flow is preprocessor, then an optional separate encoder, then the TDT decoder, which mutates
// decoderState. Both the decoder output and the encoder's sequence length are returned.
std::pair<TdtHypothesis, int> AsrManager::runChunkInference(
    std::span<const float> samples, std::optional<int> validLength, std::optional<int> frameLimit,
    TdtDecoderState& decoderState, int leadingFrames, bool isFinalChunk, int frameOffset,
    std::optional<Language> language, std::optional<int> recordFromFrame,
    std::optional<int> startFrame, const std::stop_token& stop) {
    const auto input = preparePreprocessorInput(samples, validLength);
    // Declared straight after the input is made, so the cached array goes back on every exit,
    // throws included.
    const ReturnToCache returnAudio(*input->featureValue("audio_signal")->multiArrayValue());

    // The models this window runs on; the lock is not held while they run.
    const Loaded loaded = snapshot();
    if (!loaded.preprocessor) throw ASRError::notInitialized();
    // The stop token is checked before each model call, but not during one.
    checkCancellation(stop);
    std::shared_ptr<FeatureProvider> encoderOutput =
        loaded.preprocessor->prediction(*input, predictionOptions_);
    // A null encoder means the preprocessor output is used as the encoder output, as with a fused
    // model.
    if (loaded.encoder) {
        auto encoderInput = prepareEncoderInput(*loaded.encoder, encoderOutput, *input);
        checkCancellation(stop);
        encoderOutput = loaded.encoder->prediction(*encoderInput, predictionOptions_);
    }

    auto encoder = encoderOutput->featureValue("encoder");
    if (!encoder || !encoder->multiArrayValue())
        throw ASRError::processingFailed("Invalid encoder output");
    auto encoderLength = encoderOutput->featureValue("encoder_length");
    if (!encoderLength || !encoderLength->multiArrayValue() ||
        encoderLength->multiArrayValue()->count() < 1)
        throw ASRError::processingFailed("Invalid encoder output length");
    // The encoder reports its own frame count, which can differ from limit below.
    const int sequenceLength = static_cast<int>(encoderLength->multiArrayValue()->value(0));

    // By default limit is the frame count of the valid samples, so frames that cover only padding
    // are not decoded.
    const int limit = frameLimit.value_or(static_cast<int>(ASRConstants::calculateEncoderFrames(
        validLength.value_or(static_cast<int>(samples.size())))));

    if (!loaded.models || !loaded.decoder || !loaded.joint) throw ASRError::notInitialized();
    const AsrModelVersion version = loaded.models->version();
    TdtConfig tdt = config_.tdtConfig();
    // The blank id follows the loaded version and overrides whatever the config held.
    tdt.blankId = blankId(version);
    const ASRConfig decoding = config_.withDecoding(std::move(tdt), encoderHiddenSize(version));

    // Every version is decoded by TdtDecoderV3; the versions differ only in the configuration,
    // hint, vocabulary and frame bounds passed in.
    auto decodeWith = [&](const ASRConfig& configuration, std::optional<Language> hint,
                          const Vocabulary* vocabulary, std::optional<int> recordFrom,
                          std::optional<int> first) {
        TdtDecoderV3 decoder(configuration, AppLogger("TDT"));
        return decoder.decode(*encoder->multiArrayValue(), sequenceLength, limit, *loaded.decoder,
                              *loaded.joint, decoderState, leadingFrames, isFinalChunk, frameOffset,
                              hint, vocabulary, recordFrom, first, stop);
    };

    switch (version) {
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m:
            if (language) {
                logger_.debug(
                    "Ignoring `language` hint: script filtering requires the v3 joint decoder; "
                    "loaded model is " +
                    std::string(caseName(version)) + ".");
            }
            // For v2 and tdtCtc110m the configuration goes through TdtDecoderV2 first. No
            // vocabulary or frame bounds are passed, so recordFromFrame and startFrame are ignored
            // for these versions.
            return {decodeWith(TdtDecoderV2(decoding).config, std::nullopt, nullptr, std::nullopt,
                               std::nullopt),
                    sequenceLength};
        case AsrModelVersion::v3:
            // Only v3 gets the language hint, the vocabulary and the record and start frames.
            return {decodeWith(decoding, language, loaded.vocabulary.get(), recordFromFrame,
                               startFrame),
                    sequenceLength};
        case AsrModelVersion::ctcZhCn:
            throw ASRError::processingFailed(
                "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager "
                "instead.");
        case AsrModelVersion::tdtJa:
            if (language) {
                logger_.debug(
                    "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
                    "Latin/Cyrillic only; Japanese output is always kept.");
            }
            return {decodeWith(decoding, std::nullopt, nullptr, std::nullopt, std::nullopt),
                    sequenceLength};
    }
    // Reached only when version holds a value outside the named enumerators.
    throw ASRError::processingFailed("Unknown model version");
}

// Only called with input of at most one window. The samples are copied, padded to whole encoder
// frames and then zero-filled to the full window, while validLength stays the frame-padded length.
ASRResult AsrManager::transcribeOneWindow(std::span<const float> samples,
                                          TdtDecoderState& decoderState,
                                          std::optional<Language> language, Clock::time_point start,
                                          const std::stop_token& stop) {
    const auto n = samples.size();
    auto [window, validLength] =
        padToEncoderFrames(std::vector<float>(samples.begin(), samples.end()), true);
    // Always the full window: the shape the shared cache is warmed with.
    if (window.size() < static_cast<std::size_t>(windowSamples))
        window.resize(static_cast<std::size_t>(windowSamples), 0.0f);

    // As a single final chunk the window starts at frame 0 with no leading frames.
    const auto [hypothesis, sequenceLength] =
        runChunkInference(window, validLength, std::nullopt, decoderState, 0, true, 0, language,
                          std::nullopt, std::nullopt, stop);
    (void)sequenceLength;
    const double processingTime = std::chrono::duration<double>(Clock::now() - start).count();
    // The duration is computed from the caller's n, not from the padded window.
    return resultFromTokens(hypothesis.ySequence, hypothesis.timestamps,
                            hypothesis.tokenConfidences, hypothesis.tokenDurations,
                            static_cast<double>(n) / static_cast<double>(config_.sampleRate()),
                            processingTime);
}

// Text that is empty or only ASCII white space counts as empty and gets the minimum confidence.
ASRResult AsrManager::resultFromTokens(std::span<const int> tokenIds,
                                       std::span<const int> timestamps,
                                       std::span<const float> confidences,
                                       std::span<const int> durations, double duration,
                                       double processingTime) const {
    ASRResult result;
    result.text = convertTokensToText(tokenIds);
    result.tokenTimings = createTokenTimings(tokenIds, timestamps, confidences, durations);
    const bool isEmpty = std::all_of(result.text.begin(), result.text.end(),
                                     [](unsigned char ch) { return std::isspace(ch) != 0; });
    result.confidence =
        calculateConfidence(static_cast<int>(tokenIds.size()), isEmpty, confidences);
    result.duration = duration;
    result.processingTime = processingTime;
    return result;
}

}  // namespace sonaveil
