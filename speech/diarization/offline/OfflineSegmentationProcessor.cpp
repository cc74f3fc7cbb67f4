/*
 * Runs a speaker-segmentation model over audio in fixed-size windows that start every step size
 * samples, sending up to maxBatchWindows windows per prediction through a pooled input buffer.
 * Each batch is planned from a running start position, filled from a scratch window that slides
 * forward to reuse overlapping samples, predicted, and then decoded frame by frame. Decoding turns
 * each frame's class scores into normalized log-probabilities and maps the top-scoring class
 * through a powerset table to 0/1 activity for each local speaker. Each decoded window can be
 * passed to an optional chunk handler. Frame statistics and timings gathered during the run are
 * logged once the loop ends.
 */
#include "sonaveil/diarization/offline/OfflineSegmentationProcessor.hpp"

#include <accel/Vector.hpp>
#include <accel/VectorExtras.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "diarization/offline/OfflineStageSupport.hpp"
#include "foundation/NumberText.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"
#include "sonaveil/diarization/online/SpeakerUtilities.hpp"
#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/foundation/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonaveil {
namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using Clock = std::chrono::steady_clock;

// Matches the eight entries of the powerset table, which are all subsets of three local speakers,
// and bounds the per-class statistic arrays.
constexpr std::size_t powersetSize = 8;
// A speech frame's winning probability is counted at every threshold it reaches, so the counts
// never rise along the list: a frame at 0.96 counts for 0.5 through 0.95.
constexpr std::array<float, 9> winningThresholds = {0.5f,  0.7f,   0.8f,   0.9f,  0.95f,
                                                     0.98f, 0.99f, 0.995f, 0.999f};

// Must be called only inside a catch handler, since the bare rethrow needs an active exception;
// otherwise std::terminate is called.
std::string segmentationErrorText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// What one run gathers for its closing diagnostics.
struct DecodeStats {
    // Class probability sums, indexed by class and kept only for the first powersetSize classes.
    std::array<double, powersetSize> probabilitySums{};
    // How often each class index was the top score; winners at index powersetSize or above are not
    // counted.
    std::array<std::int64_t, powersetSize> winnerCounts{};
    // Cumulative counts, one for each entry of winningThresholds.
    std::array<std::int64_t, winningThresholds.size()> distribution{};
    // Frames whose winning entry names at least one speaker below speakersPerChunk.
    std::int64_t speechFrames = 0;
    // Frames whose soft speech probability, 1 minus the empty-class probability, reaches the onset
    // threshold; this can differ from speechFrames.
    std::int64_t maskSpeechFrames = 0;
    // Starts at the opposite extremes so the first speech frame replaces both bounds.
    float minWinning = 1.0f;
    float maxWinning = 0.0f;
    double winningSum = 0.0;
    // Summed only over speech frames, to show how much empty-class probability remains where
    // speech won.
    double emptyClassSum = 0.0;
};

// Prefers the "segments" output, then "log_probs", then the first multiarray met while iterating;
// returns null when no output holds a multiarray.
const MultiArray* selectOutput(const platform::ml::Model::Features& outputs) {
    for (const char* name : {"segments", "log_probs"}) {
        const auto found = outputs.find(name);
        if (found != outputs.end() && found->second.multiArray() != nullptr) {
            return found->second.multiArray();
        }
    }
    for (const auto& [name, value] : outputs) {
        if (value.multiArray() != nullptr) return value.multiArray();
    }
    return nullptr;
}

// Builds a quoted list for error text, for example outputs a and b give ["a", "b"]; size greater
// than 1 means an entry already follows the opening bracket.
std::string namesList(const platform::ml::Model::Features& outputs) {
    std::string text = "[";
    for (const auto& [name, value] : outputs) {
        if (text.size() > 1) text += ", ";
        text += "\"" + name + "\"";
    }
    return text + "]";
}

}  // namespace

// Index is the model's class index: 0 is the empty set (no speech), 4 is speakers 0 and 1, 7 is
// all three. The function-local static is built once.
const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
    static const std::vector<std::vector<int>> table = {{},     {0},    {1},    {2},
                                                        {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return table;
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"),
      signposter_(Signposter::diarization()),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// Runs one discarded prediction on a zeroed 1×1×chunkSize buffer. The pool key includes the chunk
// size, so each window length gets its own warm-up buffer.
void OfflineSegmentationProcessor::warmUp(const platform::ml::Model& model,
                                          std::int64_t chunkSize) const {
    MultiArray buffer = memoryOptimizer_->getPooledBuffer(
        "offline_segmentation_warmup_" + std::to_string(chunkSize), {1, 1, chunkSize},
        MultiArrayDataType::float32);
    std::fill_n(buffer.dataAs<float>(), buffer.extent(), 0.0f);
    (void)model.predictionFeatures(ZeroCopyDiarizerFeatureProvider({{"audio", buffer}}));
}

SegmentationOutput OfflineSegmentationProcessor::segment(
    const AudioSampleSource& audioSource, const platform::ml::Model& model,
    const OfflineDiarizerConfig::Segmentation& config, const ChunkHandler& chunkHandler,
    const std::stop_token& stop) const {
    const std::int64_t total = audioSource.sampleCount();
    // An empty source has nothing to segment and fails here, before any model call.
    if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const std::int64_t chunkSize = config.chunkSize();
    const std::int64_t stepSize = config.stepSize();
    if (chunkSize < 1) {
        throw OfflineDiarizationError::invalidConfiguration("chunk size must hold at least one sample");
    }
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(chunkSize) +
                  ", stepSize=" + std::to_string(stepSize) +
                  ", totalSamples=" + std::to_string(total));
    // A failed warm-up is only logged; segmentation still runs, and a model fault would then
    // surface at the first real prediction.
    try {
        warmUp(model, chunkSize);
    } catch (...) {
        logger_.debug("Segmentation warmup skipped due to error: " + segmentationErrorText());
    }

    const auto window = static_cast<std::size_t>(chunkSize);
    const auto step = static_cast<std::size_t>(stepSize);
    // Holds the current window between iterations so that an overlapping next window only needs
    // its new tail read from the source.
    std::vector<float> scratch(window, 0.0f);
    std::vector<std::int64_t> starts;
    // Window starts are planned lazily, one batch at a time, from nextStart.
    starts.reserve(maxBatchWindows);
    std::int64_t nextStart = 0;
    bool planEnded = false;

    SegmentationOutput output;
    DecodeStats stats;
    std::int64_t chunkIndex = 0;
    // Once the handler returns true it is never called again during this run.
    bool handlerWanted = static_cast<bool>(chunkHandler);
    std::int64_t windowsProcessed = 0;
    Clock::duration prepareTime{};
    Clock::duration predictionTime{};
    double frameDuration = 0.0;
    std::vector<float> row;

    while (true) {
        checkCancellation(stop);
        starts.clear();
        // Starts are 0, step, 2·step, … while below total. Example: total 10, chunk 4, step 3
        // gives starts 0, 3, 6, 9, and the last window holds one sample followed by zeros. If the
        // next start would overflow int64, planning stops after the current one.
        while (!planEnded && static_cast<std::int64_t>(starts.size()) < maxBatchWindows &&
               nextStart < total) {
            starts.push_back(nextStart);
            if (nextStart > std::numeric_limits<std::int64_t>::max() - stepSize) {
                planEnded = true;
            } else {
                nextStart += stepSize;
            }
        }
        // An empty batch means the plan is exhausted; it is an error only when no window was ever
        // sent to the model.
        if (starts.empty()) {
            if (windowsProcessed == 0) {
                throw OfflineDiarizationError::processingFailed(
                    "Segmentation produced no analysis windows");
            }
            break;
        }
        const auto n = static_cast<std::int64_t>(starts.size());
        // The key includes the batch size, so a shorter final batch gets its own n×1×chunkSize
        // buffer instead of reusing a larger one.
        MultiArray buffer = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(chunkSize),
            {n, 1, chunkSize}, MultiArrayDataType::float32);

        const auto prepareStart = Clock::now();
        // Rows are padded by the pool, so window k lands at its own row stride, not at k × C.
        float* const rows = buffer.dataAs<float>();
        // The stride counts float elements, because it is added to a float pointer below.
        const std::int64_t rowStride = buffer.strides()[0];
        for (std::int64_t k = 0; k < n; ++k) {
            const std::int64_t s = starts[static_cast<std::size_t>(k)];
            // Only a window directly following the previous one in the same batch reuses scratch.
            // The first window of each batch is always read in full, since scratch still holds the
            // last window of the previous batch.
            const bool overlapsPrevious =
                k > 0 && stepSize < chunkSize && s == starts[static_cast<std::size_t>(k - 1)] + stepSize;
            if (!overlapsPrevious) {
                // Near the end fewer than chunkSize samples remain; the rest of the window is
                // zero-filled.
                const std::int64_t available = std::min(total - s, chunkSize);
                std::int64_t copied = 0;
                if (available > 0) {
                    audioSource.copySamples(scratch, s, available);
                    copied = available;
                }
                std::fill(scratch.begin() + copied, scratch.end(), 0.0f);
            } else {
                // Example with chunk 4, step 3, start 3: kept is 1, scratch[3] moves to
                // scratch[0], from is 4, and up to 3 new samples fill scratch[1..3]. At start 9
                // with total 10, from is 10, nothing is read and scratch[1..3] become zeros.
                const std::size_t kept = window - step;
                std::move(scratch.begin() + static_cast<std::ptrdiff_t>(step), scratch.end(),
                          scratch.begin());
                const std::int64_t from = s + chunkSize - stepSize;
                std::int64_t copied = 0;
                if (from < total) {
                    copied = std::min(stepSize, total - from);
                    audioSource.copySamples(std::span<float>(scratch).subspan(kept), from, copied);
                }
                std::fill(scratch.begin() + static_cast<std::ptrdiff_t>(kept + static_cast<std::size_t>(copied)),
                          scratch.end(), 0.0f);
            }
            // Places window k at its own row of the buffer using the stride.
            std::copy(scratch.begin(), scratch.end(), rows + k * rowStride);
        }
        prepareTime += Clock::now() - prepareStart;

        const ZeroCopyDiarizerFeatureProvider input({{"audio", buffer}});
        // Checked again just before the costly prediction; also checked at the top and end of
        // every batch.
        checkCancellation(stop);
        auto interval = signposter_.beginInterval("Segmentation Model Prediction");
        const auto predictionStart = Clock::now();
        const auto outputs = model.predictionFeatures(input);
        predictionTime += Clock::now() - predictionStart;
        interval.end();
        // Counts windows sent to the model, which can exceed the number decoded when the output
        // has fewer batch rows.
        windowsProcessed += n;

        // Decode.
        const MultiArray* array = selectOutput(outputs);
        if (array == nullptr) {
            throw OfflineDiarizationError::processingFailed(
                "Segmentation model missing expected multiarray output. Available: " +
                namesList(outputs));
        }
        const auto& shape = array->shape();
        std::int64_t batch = 1;
        std::int64_t frames = 0;
        std::int64_t classes = 0;
        // Rank 2 means a single frames×classes window and rank 3 means batch×frames×classes; any
        // other rank leaves classes at 0 and fails the check below.
        if (shape.size() == 2) {
            frames = shape[0];
            classes = shape[1];
        } else if (shape.size() == 3) {
            batch = shape[0];
            frames = shape[1];
            classes = shape[2];
        }
        // A frame needs a class-0 score, and a single-window output cannot stand for a batch:
        // it would keep one window and lose the rest.
        const bool usable = (shape.size() == 3 || (shape.size() == 2 && n == 1)) && classes >= 1;
        if (!usable) {
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " +
                                                            offline_detail::shapeList(shape));
        }
        // Too many classes is only logged: winners beyond the table are clamped to the last entry,
        // and probability sums cover only the first powersetSize classes.
        if (classes > static_cast<std::int64_t>(powersetSize)) {
            logger_.error("Segmentation model returned " + std::to_string(classes) +
                          " classes but only " + std::to_string(powersetSize) +
                          " powerset entries available");
        }
        // Example: a 5 s window with 250 frames gives 0.02 s per frame. numFrames and
        // frameDuration are overwritten per batch, so the last batch's values are the ones
        // returned.
        frameDuration = config.windowDurationSeconds / static_cast<double>(frames);
        output.numFrames = frames;
        // Only as many windows as both the output and the batch hold are read and decoded.
        const std::int64_t decoded = std::min(batch, n);
        const std::vector<float> scores =
            offline_detail::readFloats(*array, decoded * frames * classes, "segmentation");
        const auto K = static_cast<std::size_t>(classes);
        row.resize(K);
        std::vector<float> probabilities(K);
        for (std::int64_t j = 0; j < decoded; ++j) {
            // Window start in seconds, for example sample 48000 at 16000 Hz gives 3.0 s.
            const double offset = static_cast<double>(starts[static_cast<std::size_t>(j)]) /
                                  static_cast<double>(config.sampleRate);
            output.chunkOffsets.push_back(offset);
            std::vector<std::vector<float>> logProbs(static_cast<std::size_t>(frames));
            std::vector<std::vector<float>> weights(static_cast<std::size_t>(frames));
            for (std::int64_t t = 0; t < frames; ++t) {
                // Scores are read as window-major, then frame, then class.
                const float* values = scores.data() + (j * frames + t) * classes;
                std::size_t winner = 0;
                float best = std::numeric_limits<float>::lowest();
                for (std::size_t i = 0; i < K; ++i) {
                    // Strict comparison keeps the lowest index on ties.
                    if (values[i] > best) {
                        best = values[i];
                        winner = i;
                    }
                }
                row.assign(values, values + K);
                // Subtracting the log-sum-exp turns the row into log-softmax. Example: scores [0,
                // ln 3] give lse ln 4, log-probabilities [−ln 4, ln 3 − ln 4] and probabilities
                // [0.25, 0.75]. Rows that are already log-probabilities have lse 0 and pass
                // through unchanged.
                const float lse = logSumExp(row);
                platform::accel::addScalar(row, -lse, row);
                platform::accel::exp(row, probabilities);
                for (std::size_t i = 0; i < std::min(K, powersetSize); ++i) {
                    stats.probabilitySums[i] += probabilities[i];
                }
                if (winner < powersetSize) stats.winnerCounts[winner] += 1;
                const std::size_t entry = std::min(winner, powersetSize - 1);
                // The winning subset becomes hard 0/1 weights per local speaker. Speakers at or
                // above speakersPerChunk are dropped, and a frame counts as speech only if some
                // speaker remains.
                std::vector<float> active(speakersPerChunk, 0.0f);
                bool speech = false;
                for (const int speaker : powerset()[entry]) {
                    if (speaker < speakersPerChunk) {
                        active[static_cast<std::size_t>(speaker)] = 1.0f;
                        speech = true;
                    }
                }
                if (speech) {
                    stats.speechFrames += 1;
                    // Probability of the winning entry; it equals the winner's own probability
                    // unless the winner was clamped.
                    const float w = probabilities[entry];
                    stats.minWinning = std::min(stats.minWinning, w);
                    stats.maxWinning = std::max(stats.maxWinning, w);
                    stats.winningSum += w;
                    for (std::size_t i = 0; i < winningThresholds.size(); ++i) {
                        if (w >= winningThresholds[i]) stats.distribution[i] += 1;
                    }
                    stats.emptyClassSum += probabilities[0];
                }
                if (std::clamp(1.0f - probabilities[0], 0.0f, 1.0f) >= config.speechOnsetThreshold) {
                    stats.maskSpeechFrames += 1;
                }
                // Copies the normalized row, because row is reused for the next frame.
                logProbs[static_cast<std::size_t>(t)] = row;
                weights[static_cast<std::size_t>(t)] = std::move(active);
            }
            if (handlerWanted) {
                SegmentationChunk chunk{chunkIndex, offset, frameDuration, logProbs, weights};
                // A true return ends further handler calls, but decoding and collecting output
                // continue.
                if (chunkHandler(chunk)) handlerWanted = false;
            }
            // Weights are 0 or 1, so with a threshold in (0, 1] these counts are the first chunk's
            // active frames for each speaker.
            if (chunkIndex == 0) {
                std::array<std::int64_t, speakersPerChunk> counts{};
                for (const auto& frame : weights) {
                    for (std::size_t s = 0; s < counts.size(); ++s) {
                        if (frame[s] >= config.speechOnsetThreshold) counts[s] += 1;
                    }
                }
                logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " +
                              std::to_string(counts[1]) + ", " + std::to_string(counts[2]) + "]");
            }
            output.logProbs.push_back(std::move(logProbs));
            output.speakerWeights.push_back(std::move(weights));
            chunkIndex += 1;
        }
        checkCancellation(stop);
    }

    // Counts decoded windows, which may be fewer than windowsProcessed.
    output.numChunks = static_cast<std::int64_t>(output.logProbs.size());
    output.numSpeakers = speakersPerChunk;
    output.frameDuration = frameDuration;

    using detail::fixed;
    std::int64_t totalFrames = 0;
    // Frames whose winner index was beyond the table are not in this total. Speech here means any
    // nonzero winner.
    for (const auto count : stats.winnerCounts) totalFrames += count;
    if (totalFrames >= 1) {
        const auto b = static_cast<double>(totalFrames);
        const std::int64_t speech = totalFrames - stats.winnerCounts[0];
        logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(speech) +
                      " totalFrames=" + std::to_string(totalFrames) +
                      " speechRatio=" + fixed(static_cast<double>(speech) / b, 3) +
                      " avgNonSpeechProb=" + fixed(stats.probabilitySums[0] / b, 3));
    }
    // Uses the last batch's frame count for every chunk.
    const std::int64_t maskFrames = output.numChunks * output.numFrames;
    if (maskFrames >= 1) {
        const auto m = static_cast<double>(stats.maskSpeechFrames);
        logger_.debug("Segmentation mask speech frames = " + std::to_string(stats.maskSpeechFrames) +
                      " / " + std::to_string(maskFrames) +
                      " (ratio=" + fixed(m / static_cast<double>(maskFrames), 3) +
                      ", speechSeconds≈" + fixed(m * frameDuration, 1) + "s)");
    }
    // Averages and bounds cover speech frames only, so they are skipped when none occurred.
    if (stats.speechFrames >= 1) {
        const auto k = static_cast<double>(stats.speechFrames);
        logger_.debug("Winning speaker probability stats: count=" +
                      std::to_string(stats.speechFrames) + ", avg=" + fixed(stats.winningSum / k, 3) +
                      ", min=" + fixed(stats.minWinning, 3) + ", max=" + fixed(stats.maxWinning, 3));
        std::string entries;
        // Produces text such as "≥0.500:12, ≥0.700:10, …".
        for (std::size_t i = 0; i < winningThresholds.size(); ++i) {
            if (i > 0) entries += ", ";
            entries += "≥" + fixed(winningThresholds[i], 3) + ":" +
                       std::to_string(stats.distribution[i]);
        }
        logger_.debug("Winning probability distribution " + entries);
        logger_.debug("Empty-class probability on speech frames: avg=" +
                      fixed(stats.emptyClassSum / k, 3));
    }
    // The same timing line goes to the debug log and to the profiling output.
    if (windowsProcessed >= 1) {
        const double prepare = offline_detail::milliseconds(prepareTime);
        const double predict = offline_detail::milliseconds(predictionTime);
        const auto windows = static_cast<double>(windowsProcessed);
        const std::string timings =
            "Segmentation timings: windows=" + std::to_string(windowsProcessed) +
            " prepareTotal=" + fixed(prepare, 2) + "ms (perWindow=" + fixed(prepare / windows, 4) +
            "ms) predictionTotal=" + fixed(predict, 2) +
            "ms (perWindow=" + fixed(predict / windows, 4) + "ms)";
        logger_.debug(timings);
        offline_detail::writeProfilingLine("OfflineSegmentation", timings);
    }
    return output;
}

}  // namespace sonaveil
