/*
 * Runs audio through mel extraction, the encoder and the greedy decoder one window at a time,
 * timing both models with an injectable clock. transcribe handles a single window. transcribeLong
 * cuts longer audio into overlapping windows, decodes each one separately, joins their token
 * sequences by matching the overlap and detokenises once at the end. Features are always fitted to
 * kFixedFrames columns before encoding.
 */
#include "sonaveil/llm_asr/cohere/CoherePipeline.hpp"

#include <algorithm>
#include <chrono>

#include "sonaveil/llm_asr/cohere/CohereAsrError.hpp"

namespace sonaveil {

namespace {

// Sets the encoder's input width in mel frames; longer feature runs are truncated and shorter ones
// zero padded.
constexpr std::size_t kFixedFrames = 3500;
constexpr auto kWindowSamples = static_cast<std::size_t>(CohereAsrConfig::maxSamples);
constexpr auto kHopSamples = static_cast<std::size_t>(CohereAsrConfig::chunkHopSeconds) *
                             static_cast<std::size_t>(CohereAsrConfig::sampleRate);

}  // namespace

CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel, Clock clock)
    : mel_(std::move(mel)), clock_(std::move(clock)) {
    if (!mel_) throw std::invalid_argument("CoherePipeline needs a mel extractor");
}

// An injected clock replaces the steady clock, so timings can be controlled.
double CoherePipeline::now() const {
    if (clock_) return clock_();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CoherePipeline::WindowResult CoherePipeline::recogniseWindow(
    std::span<const float> samples, const LoadedModels& models, CohereAsrConfig::Language language,
    int maxNewTokens, float repetitionPenalty, int noRepeatNgram) const {
    auto features = mel_->compute(samples);
    auto fitted = CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames,
                                                      kFixedFrames);
    // Audio shorter than one hop yields no valid frame and is refused before any model runs.
    if (fitted.featureLength < 1) {
        throw CohereAsrError::invalidInput("Audio too short to extract mel features");
    }
    WindowResult result;
    const double encodeStart = now();
    const auto encoded = encode(fitted.mel, fitted.featureLength, *models.encoder);
    const double decodeStart = now();
    result.ids =
        decode(encoded.hiddenStates, encoded.encoderLength, language, maxNewTokens, noRepeatNgram,
               *models.decoder, repetitionPenalty, usesStaticSelfMask(models.decoderVariant));
    const double decodeEnd = now();
    result.encoderSeconds = decodeStart - encodeStart;
    result.decoderSeconds = decodeEnd - decodeStart;
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(
    std::span<const float> audio, const LoadedModels& models, CohereAsrConfig::Language language,
    int maxNewTokens, float repetitionPenalty, int noRepeatNgram) const {
    // totalSeconds also covers mel extraction and detokenising, not just the two model times.
    const double start = now();
    auto window =
        recogniseWindow(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    TranscriptionResult result;
    result.text = detokenize(window.ids, models.vocabulary);
    result.tokenIds = std::move(window.ids);
    result.encoderSeconds = window.encoderSeconds;
    result.decoderSeconds = window.decoderSeconds;
    result.totalSeconds = now() - start;
    return result;
}

std::vector<std::pair<std::size_t, std::size_t>> CoherePipeline::longAudioWindows(
    std::size_t sampleCount) {
    std::vector<std::pair<std::size_t, std::size_t>> windows;
    std::size_t start = 0;
    while (true) {
        // Windows of kWindowSamples start every kHopSamples, and the last one is clipped to the
        // audio; the loop stops once a window reaches the end. Example with a window of 10 and a
        // hop of 8 over 25 samples: (0,10), (8,18), (16,25). Empty input still gives one empty
        // window.
        windows.emplace_back(start, std::min(sampleCount, start + kWindowSamples));
        if (start + kWindowSamples >= sampleCount) return windows;
        start += kHopSamples;
    }
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(
    std::span<const float> audio, const LoadedModels& models, CohereAsrConfig::Language language,
    int maxNewTokens, float repetitionPenalty, int noRepeatNgram) const {
    // Audio that fits in one window skips splitting and merging.
    if (audio.size() <= kWindowSamples) {
        return transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    }
    const double start = now();
    TranscriptionResult result;
    for (const auto& [first, last] : longAudioWindows(audio.size())) {
        auto window = recogniseWindow(audio.subspan(first, last - first), models, language,
                                      maxNewTokens, repetitionPenalty, noRepeatNgram);
        result.encoderSeconds += window.encoderSeconds;
        result.decoderSeconds += window.decoderSeconds;
        // Merges each window into everything decoded so far, looking for a match within the last
        // and first 32 tokens and needing at least 4 in common.
        result.tokenIds = mergeOverlappingTokens(result.tokenIds, window.ids, 32, 4);
    }
    result.text = detokenize(result.tokenIds, models.vocabulary);
    result.totalSeconds = now() - start;
    return result;
}

std::vector<int> CoherePipeline::mergeOverlappingTokens(const std::vector<int>& previous,
                                                        const std::vector<int>& next,
                                                        std::size_t window,
                                                        std::size_t minOverlap) {
    if (previous.empty()) return next;
    if (next.empty()) return previous;
    const std::size_t tailLength = std::min(window, previous.size());
    const std::size_t headLength = std::min(window, next.size());
    const int* tail = previous.data() + (previous.size() - tailLength);
    const int* head = next.data();

    // Longest common contiguous run; of equally long runs the first found wins.
    std::size_t bestLength = 0;
    std::size_t bestEnd = 0;
    for (std::size_t i = 0; i < tailLength; ++i) {
        for (std::size_t j = 0; j < headLength; ++j) {
            std::size_t length = 0;
            while (i + length < tailLength && j + length < headLength &&
                   tail[i + length] == head[j + length]) {
                ++length;
            }
            if (length > bestLength) {
                bestLength = length;
                bestEnd = j + length;
            }
        }
    }
    std::vector<int> merged = previous;
    // A run shorter than minOverlap counts as no overlap, and next is appended whole. Otherwise
    // every token of next up to the end of the run is dropped, including any before it. Example:
    // previous ending 5 6 7 8 and next 6 7 8 9 10 with minOverlap 3 merge into … 5 6 7 8 9 10.
    const std::size_t skip = bestLength < minOverlap ? 0 : bestEnd;
    merged.insert(merged.end(), next.begin() + static_cast<std::ptrdiff_t>(skip), next.end());
    return merged;
}

}  // namespace sonaveil
