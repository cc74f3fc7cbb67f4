// Audio to per-frame CTC log-probabilities: one model window, or overlapping windows merged.
#include "sonaveil/vocabulary/CtcKeywordSpotter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "foundation/NumberText.hpp"

namespace sonaveil {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

namespace {

// Formats printf-style into a 256-byte stack buffer through formatInCLocale, so numbers in debug
// lines always use the C locale's '.' decimal point, whatever the process locale is.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
    char text[256];
    detail::formatInCLocale(text, sizeof text, pattern, args...);
    return text;
}

// A model's number as an integer: truncated, NaN as 0, clamped to the 32-bit range the
// encoder's length input holds.
std::int64_t integerOf(double value) {
    if (std::isnan(value)) return 0;
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    // Example: 12.9 truncates to 12, -3.7 to -3, and 5e10 clamps to 2147483647, which then fits
    // the int32 length arrays built below.
    return static_cast<std::int64_t>(std::clamp(std::trunc(value), low, high));
}

// Gives nullopt when the provider has no feature of that name, so callers can test for an absent
// output and then try another name or throw.
std::optional<MultiArray> arrayOutput(const platform::ml::FeatureProvider& provider,
                                      const std::string& name) {
    const auto value = provider.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

// Reads element `offset` (in elements from the data pointer) by the array's element type.
float elementAt(const MultiArray& array, std::int64_t offset) {
    // The offset counts elements, not bytes: each case casts the data pointer to its own element
    // type before indexing, so offsets built from the array's strides apply unchanged to every
    // type.
    switch (array.dataType()) {
        case MultiArrayDataType::float32:
            return static_cast<const float*>(array.dataPointer())[offset];
        case MultiArrayDataType::float16:
            return static_cast<float>(
                static_cast<const platform::ml::Float16*>(array.dataPointer())[offset]);
        case MultiArrayDataType::float64:
            return static_cast<float>(static_cast<const double*>(array.dataPointer())[offset]);
        case MultiArrayDataType::int32:
            return static_cast<float>(
                static_cast<const std::int32_t*>(array.dataPointer())[offset]);
    }
    // A data type with no case here reads nothing and yields 0.
    return 0;
}

// Log of the mean of two probabilities given as logs.
float logAverage(float x, float y) {
    const float m = std::max(x, y);
    // With both inputs at -inf (zero probability), x - m would be -inf - -inf = NaN; returning
    // -inf early keeps the average at zero probability.
    if (m == -std::numeric_limits<float>::infinity()) return m;
    // Subtracting the max before exp puts the larger term at exp(0) = 1, so exp cannot overflow;
    // example: x = -1, y = -3 gives log((1 + e^-2) / 2) - 1 ≈ -1.566.
    return std::log(std::exp(x - m) + std::exp(y - m)) + m - std::log(2.0f);
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId)
    : models(std::move(models)), blankId(blankId) {}

// Divides every logit by the temperature, then subtracts the row max and the log of the summed
// exponentials, so each entry becomes log p and the exps of the row sum to 1. Example: logits [2,
// 0] at temperature 1 give max 2, sum 1 + e^-2 ≈ 1.135, log sum ≈ 0.127, and the result [-0.127,
// -2.127].
std::vector<float> CtcKeywordSpotter::logSoftmax(std::span<const float> logits, float temperature) {
    std::vector<float> row(logits.begin(), logits.end());
    if (row.empty()) return row;
    if (temperature != 1.0f) {
        for (float& x : row) x /= temperature;
    }
    const float m = *std::max_element(row.begin(), row.end());
    float s = 0;
    for (float x : row) s += std::exp(x - m);
    const float logSum = std::log(s);
    for (float& x : row) x = x - m - logSum;
    return row;
}

// Applies the same per-row normalization that computeLogProbs uses, to a matrix supplied by the
// caller. blankBias is subtracted from the blank entry after normalizing, so a nonzero bias leaves
// rows whose probabilities no longer sum to 1. A negative or out-of-range blankIndex skips the
// bias.
CtcKeywordSpotter::Matrix CtcKeywordSpotter::applyLogSoftmax(const Matrix& logits, int blankIndex,
                                                             float temperature, float blankBias) {
    Matrix out;
    out.reserve(logits.size());
    for (const auto& row : logits) {
        std::vector<float> transformed = logSoftmax(row, temperature);
        if (blankBias != 0.0f && blankIndex >= 0 &&
            static_cast<std::size_t>(blankIndex) < transformed.size()) {
            transformed[static_cast<std::size_t>(blankIndex)] -= blankBias;
        }
        out.push_back(std::move(transformed));
    }
    return out;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbs(
    std::span<const float> audioSamples) const {
    // prepareAudioInput: the model's declared rank and element type decide the array.
    const int n = static_cast<int>(
        std::min<std::size_t>(audioSamples.size(), static_cast<std::size_t>(maxModelSamples)));
    // Without an 'audio' array constraint on the mel model, the input is a rank-1 float32 buffer;
    // only a declared float16 changes the element type, and any other declared type stays float32.
    std::size_t rank = 1;
    MultiArrayDataType type = MultiArrayDataType::float32;
    if (const auto* input = models.melSpectrogram->modelDescription().input("audio");
        input && input->multiArrayConstraint) {
        rank = input->multiArrayConstraint->shape.size();
        if (input->multiArrayConstraint->dataType == MultiArrayDataType::float16)
            type = MultiArrayDataType::float16;
    }
    // The array always holds maxModelSamples elements, but only the first n are written below; the
    // real count reaches the model separately through audio_length.
    MultiArray audio(rank == 2 ? Shape{1, maxModelSamples} : Shape{maxModelSamples}, type);
    if (type == MultiArrayDataType::float16) {
        auto* out = audio.dataAs<platform::ml::Float16>();
        // Each sample is narrowed to half precision one at a time, because a bulk copy would write
        // 32-bit floats into 16-bit slots.
        for (int i = 0; i < n; ++i) out[i] = static_cast<platform::ml::Float16>(audioSamples[i]);
    } else {
        std::copy_n(audioSamples.begin(), n, audio.dataAs<float>());
    }
    // These statistics cover only the n samples sent to the model, not any samples past
    // maxModelSamples.
    if (debugMode) {
        float absMax = 0;
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            absMax = std::max(absMax, std::abs(audioSamples[i]));
            sum += audioSamples[i];
        }
        const double mean = n > 0 ? sum / n : 0.0;
        logger.debug(format("  Audio input: count=%d/%d, abs_max=%.4f, mean=%.6f", n,
                            maxModelSamples, static_cast<double>(absMax), mean));
        std::string middle = "  mid_5=[";
        // Logs up to five samples starting at the midpoint; for n = 0 or n = 1 the loop bounds
        // leave few or no entries.
        for (int i = n / 2; i < std::min(n, n / 2 + 5); ++i) {
            if (i > n / 2) middle += ", ";
            middle += format("%.4f", static_cast<double>(audioSamples[i]));
        }
        logger.debug(middle + "]");
    }

    // makeMelInput
    MultiArray audioLength({1}, MultiArrayDataType::int32);
    // audio_length carries the real sample count n, so a short window tells the model how much of
    // the fixed-size buffer is audio.
    audioLength.setValue(0, n);
    const auto melOutput = models.melSpectrogram->prediction(DictionaryFeatureProvider(
        {{"audio", FeatureValue(audio)}, {"audio_length", FeatureValue(audioLength)}}));
    const auto features = arrayOutput(*melOutput, "melspectrogram_features");
    if (!features)
        throw ASRError::processingFailed(
            "Missing melspectrogram_features from CTC MelSpectrogram model");
    const Shape& featureShape = features->shape();
    std::optional<std::int64_t> melLength;
    // A non-empty mel_length output takes priority and is converted through integerOf; otherwise
    // the last dimension of the features stands in for the length.
    if (const auto length = arrayOutput(*melOutput, "mel_length"); length && length->count() > 0) {
        melLength = integerOf(length->value(0));
    } else if (!featureShape.empty()) {
        melLength = featureShape.back();
    }
    // A rank-4 feature array overrides both choices with its third dimension, even when the model
    // reported mel_length.
    if (featureShape.size() == 4) melLength = featureShape[2];
    if (debugMode) {
        logger.debug(
            "Mel features shape: " + platform::ml::describeShape(featureShape) +
            ", mel_length: " + (melLength ? std::to_string(*melLength) : std::string("nil")));
    }

    // makeEncoderInput
    const std::int64_t length = melLength.value_or(featureShape.empty() ? 0 : featureShape.back());
    // A length of zero or less (an empty feature shape, or a model reporting 0) throws here,
    // before the encoder runs.
    if (length < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
    MultiArray melLengthInput({1}, MultiArrayDataType::int32);
    // The int64 length is capped at the int32 maximum, because this input array is int32.
    melLengthInput.setValue(0, static_cast<double>(std::min<std::int64_t>(
                                   length, std::numeric_limits<std::int32_t>::max())));
    // The encoder also expects a constant 1 as a float16 [1, 1, 1, 1] array under input_1.
    MultiArray one({1, 1, 1, 1}, MultiArrayDataType::float16);
    one.setValue(0, 1.0);
    const auto encoderOutput = models.encoder->prediction(
        DictionaryFeatureProvider({{"melspectrogram_features", FeatureValue(*features)},
                                   {"mel_length", FeatureValue(melLengthInput)},
                                   {"input_1", FeatureValue(one)}}));

    // Output selection: raw logits first; a post-softmax head is treated as logits too.
    const auto raw = arrayOutput(*encoderOutput, "ctc_head_raw_output");
    const auto softmaxed = arrayOutput(*encoderOutput, "ctc_head_output");
    if (!raw && !softmaxed) {
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or "
            "ctc_head_output)");
    }
    // head refers into raw or softmaxed, both of which stay alive for the rest of this function.
    const MultiArray& head = raw ? *raw : *softmaxed;
    if (debugMode) {
        logger.debug(std::string("CTC outputs available: ctc_head_raw_output=") +
                     (raw ? "true" : "false") +
                     ", ctc_head_output=" + (softmaxed ? "true" : "false"));
        logger.debug("CTC raw output shape: " + platform::ml::describeShape(head.shape()));
        logger.debug(std::string("Using output: ") +
                     (raw ? "ctc_head_raw_output (raw logits)" : "ctc_head_output (post-softmax)"));
    }

    // extractLogProbs: read through the head's strides and element type, never as raw floats.
    const Shape& shape = head.shape();
    const Shape& strides = head.strides();
    std::int64_t frames = 0;
    std::int64_t entries = 0;
    std::int64_t frameStride = 0;
    std::int64_t entryStride = 0;
    // Rank 3 is read as [batch, frame, entry] and rank 4 as [batch, entry, _, frame]. Only batch
    // 0, and for rank 4 index 0 of the third axis, is read, because those offsets contribute 0.
    if (shape.size() == 3) {
        frames = shape[1];
        entries = shape[2];
        // Taking strides from the array rather than assuming a packed layout means padded or
        // reordered storage is still read element by element correctly.
        frameStride = strides[1];
        entryStride = strides[2];
    } else if (shape.size() == 4) {
        entries = shape[1];
        frames = shape[3];
        entryStride = strides[1];
        frameStride = strides[3];
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " +
                                         platform::ml::describeShape(shape));
    }
    Matrix rows;
    // Any empty dimension leaves rows empty, which later yields frameDuration 0 and an empty
    // result.
    if (frames >= 1 && entries >= 1 && head.count() > 0) {
        rows.reserve(static_cast<std::size_t>(frames));
        // One logits buffer is reused for every frame; logSoftmax copies it, so each row owns its
        // own data.
        std::vector<float> logits(static_cast<std::size_t>(entries));
        for (std::int64_t t = 0; t < frames; ++t) {
            for (std::int64_t v = 0; v < entries; ++v) {
                logits[static_cast<std::size_t>(v)] =
                    elementAt(head, t * frameStride + v * entryStride);
            }
            std::vector<float> row = logSoftmax(logits, temperature);
            // The blank bias is applied after normalization and only when blankId indexes a real
            // entry.
            if (blankBias != 0.0f && blankId >= 0 && blankId < entries)
                row[static_cast<std::size_t>(blankId)] -= blankBias;
            rows.push_back(std::move(row));
        }
    }

    // trimFramesToAudio: a short window keeps only the frames its samples cover.
    const int total = static_cast<int>(rows.size());
    // Example: maxModelSamples 160000 and 80 frames give 2000 samples per frame, so n = 50000
    // keeps ceil(25) = 25 frames. At least one frame is always kept, and a full window (n ==
    // maxModelSamples) is never trimmed.
    if (total > 0 && n < maxModelSamples) {
        const double samplesPerFrame = static_cast<double>(maxModelSamples) / total;
        const int validFrames = static_cast<int>(std::ceil(n / samplesPerFrame));
        const int kept = std::max(1, std::min(total, validFrames));
        if (debugMode) {
            logger.debug("[DEBUG] Trimming CTC frames:");
            logger.debug("[DEBUG]   totalFrames=" + std::to_string(total) +
                         ", sampleCount=" + std::to_string(n) +
                         ", maxModelSamples=" + std::to_string(maxModelSamples));
            logger.debug(format("[DEBUG]   samplesPerFrame=%.2f", samplesPerFrame) +
                         ", validFrames=" + std::to_string(validFrames) +
                         ", clampedFrames=" + std::to_string(kept));
        }
        rows.resize(static_cast<std::size_t>(kept));
    }
    if (debugMode) {
        logger.debug("Log-probs: " + std::to_string(rows.size()) +
                     " frames (total: " + std::to_string(total) +
                     "), vocab size: " + std::to_string(rows.empty() ? 0 : rows.front().size()));
    }

    CtcLogProbResult result;
    result.totalFrames = static_cast<int>(rows.size());
    result.audioSamplesUsed = n;
    // Seconds per kept frame: for example, n = 50000 over 25 frames at a sampleRate of 16000 gives
    // 50000 / 25 / 16000 = 0.125 s. An empty result reports 0, which mergeWindows treats as "no
    // frames".
    result.frameDuration =
        rows.empty() ? 0.0 : static_cast<double>(n) / result.totalFrames / sampleRate;
    result.logProbs = std::move(rows);
    return result;
}

// Windows are maxModelSamples long and start every stride = maxModelSamples - chunkOverlapSamples
// samples, with the last one cut at sampleCount. Example: max 160000, overlap 16000 and 300000
// samples give [0, 160000) and [144000, 300000). A stride of zero or less yields only the first
// window, and sampleCount 0 yields one empty window.
std::vector<CtcKeywordSpotter::Window> CtcKeywordSpotter::chunkWindows(int sampleCount) const {
    std::vector<Window> windows;
    const int stride = maxModelSamples - chunkOverlapSamples;
    for (int start = 0;;) {
        const int end = static_cast<int>(
            std::min<std::int64_t>(sampleCount, std::int64_t(start) + maxModelSamples));
        windows.emplace_back(start, end);
        if (end >= sampleCount || stride <= 0) break;
        start += stride;
        // With a negative overlap the stride is longer than a window and can jump past the end;
        // this check stops before an empty window would be added.
        if (start >= sampleCount) break;
    }
    return windows;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    std::span<const float> audioSamples) const {
    // Sample positions are kept as int in the windows and the logs, so audio longer than INT_MAX
    // samples is refused up front.
    if (audioSamples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw ASRError::processingFailed("Audio too long for CTC keyword spotting");
    const int total = static_cast<int>(audioSamples.size());
    const std::vector<Window> windows = chunkWindows(total);
    const int count = static_cast<int>(windows.size());
    if (debugMode) {
        logger.debug("=== Chunked CTC Processing ===");
        logger.debug("Total samples: " + std::to_string(total) +
                     format(" (%.2fs)", static_cast<double>(total) / sampleRate));
        logger.debug("Chunk size: " + std::to_string(maxModelSamples) +
                     ", overlap: " + std::to_string(chunkOverlapSamples) +
                     ", stride: " + std::to_string(maxModelSamples - chunkOverlapSamples));
        logger.debug("Number of chunks: " + std::to_string(count));
    }
    std::vector<CtcLogProbResult> results;
    results.reserve(windows.size());
    for (int i = 0; i < count; ++i) {
        const auto [start, end] = windows[static_cast<std::size_t>(i)];
        if (debugMode) {
            logger.debug(format("  Chunk %d/%d: samples [%d-%d] = [%.2f-%.2fs]", i + 1, count,
                                start, end, static_cast<double>(start) / sampleRate,
                                static_cast<double>(end) / sampleRate));
        }
        // Each window goes through computeLogProbs on its own; every subspan is at most
        // maxModelSamples long, so only a short final window gets its frames trimmed.
        results.push_back(computeLogProbs(audioSamples.subspan(
            static_cast<std::size_t>(start), static_cast<std::size_t>(end - start))));
        if (debugMode) {
            logger.debug("    -> " + std::to_string(results.back().totalFrames) +
                         format(" frames, frameDuration=%.4fs", results.back().frameDuration));
        }
    }
    return mergeWindows(results, total);
}

// Joins windows in order. Each later window's first frames are log-averaged with the last
// overlapFrames of the merged rows, and the rest of that window is appended. The first window's
// frameDuration is used throughout. Example: 16000 overlap samples at 16000 Hz with 0.08 s frames
// give 12.5, truncated to 12 overlap frames.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::mergeWindows(
    const std::vector<CtcLogProbResult>& windows, int totalSamples) const {
    // No windows, or a first window with no frames (frameDuration 0, or NaN, which fails > 0),
    // yields an empty default result.
    if (windows.empty() || !(windows.front().frameDuration > 0)) return {};
    const double frameDuration = windows.front().frameDuration;
    const auto overlapFrames = static_cast<std::size_t>(static_cast<double>(chunkOverlapSamples) /
                                                        sampleRate / frameDuration);
    Matrix merged;
    bool first = true;
    for (const CtcLogProbResult& window : windows) {
        const Matrix& rows = window.logProbs;
        // Windows that produced no frames are skipped; they are neither averaged nor appended.
        if (rows.empty()) continue;
        if (first) {
            merged = rows;
            first = false;
            continue;
        }
        // a is limited by how much is already merged and b by how long the new window is. Example:
        // a = 12 with a 3-frame window gives b = 3: the last 3 merged frames are averaged with all
        // 3 rows, and nothing is appended.
        const std::size_t a = std::min(merged.size(), overlapFrames);
        const std::size_t b = std::min(rows.size(), a);
        if (a >= 1) {
            for (std::size_t k = 0; k < b; ++k) {
                // The last b merged frames line up with the first b frames of the new window.
                std::vector<float>& target = merged[merged.size() - b + k];
                const std::vector<float>& other = rows[k];
                const std::size_t width = std::min(target.size(), other.size());
                // When the two rows differ in width, the averaged row keeps only the shorter
                // width.
                target.resize(width);
                for (std::size_t v = 0; v < width; ++v) target[v] = logAverage(target[v], other[v]);
            }
        }
        // The first a rows are skipped even when fewer than a were averaged, so the new window
        // never adds more than its frames beyond the overlap.
        if (a < rows.size())
            merged.insert(merged.end(), rows.begin() + static_cast<std::ptrdiff_t>(a), rows.end());
    }
    if (debugMode) {
        logger.debug("Concatenated: " + std::to_string(merged.size()) + " total frames");
        logger.debug("Overlap frames averaged: " + std::to_string(overlapFrames) + " per boundary");
        logger.debug(std::string(30, '='));
    }
    CtcLogProbResult result;
    result.totalFrames = static_cast<int>(merged.size());
    result.frameDuration = frameDuration;
    // The reported sample count is the full input length, not the sum of the window lengths, which
    // counts overlapping samples twice.
    result.audioSamplesUsed = totalSamples;
    result.logProbs = std::move(merged);
    return result;
}

}  // namespace sonaveil
