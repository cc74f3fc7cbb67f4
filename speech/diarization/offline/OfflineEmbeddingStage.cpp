// The embedding stage of the offline diarizer: per chunk and local speaker a weight mask, an
// embedding (computed, or reused under the mask-similarity strategy) and its PLDA vector.
#include <accel/Vector.hpp>
#include <accel/VectorExtras.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <string>
#include <variant>

#include "diarization/offline/OfflineStageSupport.hpp"
#include "foundation/NumberText.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"
#include "sonaveil/diarization/offline/OfflineEmbeddingExtractor.hpp"
#include "sonaveil/foundation/ArrayAudioSampleSource.hpp"
#include "sonaveil/foundation/Cancellation.hpp"

namespace sonaveil {
namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

}  // namespace

// Turns a stream of segmentation chunks into timed embeddings with PLDA vectors. Audio windows
// queue in FBANK batches; each finished batch yields one mask per local speaker, and each accepted
// mask becomes a pending embedding. Pending embeddings go through PLDA in groups, and `results_`
// keeps chunk arrival order with speakers ascending. One instance serves one `run` call.
class OfflineEmbeddingRun {
  public:
    OfflineEmbeddingRun(const OfflineEmbeddingExtractor& extractor,
                        const AudioSampleSource& source, const std::stop_token& stop)
        : x_(extractor), source_(source), stop_(stop) {
        const auto& config = x_.config_;
        window_ = std::max<std::int64_t>(config.segmentation.chunkSize(), 0);
        total_ = source_.sampleCount();
        buffer_.assign(static_cast<std::size_t>(window_), 0.0f);
        // The FBANK batch holds at most 32 windows and never more than the model's batch limit.
        // The PLDA group holds at least one embedding.
        fbankBatchSize_ = std::min<std::int64_t>(x_.modelBatchLimit_, 32);
        pldaGroupSize_ = std::max<std::int64_t>(
            1, std::min(x_.modelBatchLimit_, config.embedding.batchSize));
        queue_.reserve(static_cast<std::size_t>(fbankBatchSize_));
        infos_.reserve(static_cast<std::size_t>(fbankBatchSize_));
        pendingEmbeddings_.reserve(static_cast<std::size_t>(pldaGroupSize_));
        pending_.reserve(static_cast<std::size_t>(pldaGroupSize_));
        // This is only a capacity hint. It allows up to eight entries for each embedding batch
        // slot, with the batch size clamped to 0–32.
        results_.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(config.embedding.batchSize, 0, 32) * 8));
        // Only the mask-similarity skip strategy turns on reuse through `cache_`. Any other
        // strategy computes every embedding.
        if (const auto* similarity =
                std::get_if<OfflineDiarizerConfig::MaskSimilarity>(&config.embedding.skipStrategy)) {
            maskSimilarity_ = true;
            skipThreshold_ = similarity->threshold;
        }
    }

    std::vector<TimedEmbedding> run(Channel<SegmentationChunk>& chunks) {
        try {
            // A failed warm-up is only logged, and extraction goes ahead without it.
            x_.warmUp();
        } catch (const std::exception& e) {
            x_.logger_.debug(std::string("Embedding warmup skipped due to error: ") + e.what());
        }
        // Cancellation is checked once per received chunk, before that chunk is queued.
        while (auto chunk = chunks.next(stop_)) {
            checkCancellation(stop_);
            arrive(std::move(*chunk));
        }
        // The FBANK flush must come first. It can add pending embeddings and even fill PLDA
        // groups, so the PLDA flush after it picks up the remainder.
        if (!queue_.empty()) runFbankBatch();
        if (!pending_.empty()) runPldaGroup();
        summarise();
        return std::move(results_);
    }

  private:
    using Clock = std::chrono::steady_clock;

    // One entry per queued audio window, in the same order as `queue_`, so `features[j]` in a
    // batch belongs to `infos_[j]`.
    struct ChunkInfo {
        std::int64_t chunkIndex;
        double chunkOffsetSeconds;
        double frameDuration;
        std::vector<std::vector<float>> speakerWeights;
    };
    // Holds the mask before resampling together with the embedding computed from it.
    struct CachedSpeakerEmbedding {
        std::vector<float> mask;
        std::vector<float> embedding;
    };

    void arrive(SegmentationChunk chunk) {
        // A chunk without weights adds no window, so `processMasks` can rely on at least one
        // frame.
        if (chunk.speakerWeights.empty()) return;
        const auto frames = static_cast<double>(chunk.speakerWeights.size());
        const double windowSeconds = x_.config_.segmentation.windowDurationSeconds;
        double frameDuration = chunk.frameDuration;
        // When the chunk has no positive frame duration, the window is spread over its frames. For
        // example, a 10 s window with 500 frames gives 0.02 s.
        if (!(frameDuration > 0.0)) frameDuration = windowSeconds / frames;
        double offset = chunk.chunkOffsetSeconds;
        // A non-finite offset falls back to the chunk index times the window length. That value is
        // also stored in `ChunkInfo` and used for the embedding times.
        if (!std::isfinite(offset)) offset = static_cast<double>(chunk.chunkIndex) * windowSeconds;

        // The start sample is the rounded offset times the sample rate, clamped to [0, total]. A
        // NaN falls into the 0 branch. For example, 2.5 s at 16000 Hz gives sample 40000.
        const double at = std::round(static_cast<double>(x_.config_.segmentation.sampleRate) * offset);
        const std::int64_t start =
            !(at > 0.0) ? 0 : (at >= static_cast<double>(total_) ? total_ : static_cast<std::int64_t>(at));
        const std::int64_t end = std::min(start + window_, total_);
        // A window starting at or past the end of the audio is dropped with its chunk.
        if (end - start <= 0) return;

        // The buffer is cleared first, so any part that `copySamples` leaves unfilled reads as
        // zero. The valid length `end - start` goes to `makeAudioInput`.
        std::fill(buffer_.begin(), buffer_.end(), 0.0f);
        source_.copySamples(buffer_, start, window_);
        queue_.push_back(x_.makeAudioInput(buffer_, end - start));
        fbankWindows_ += 1;
        infos_.push_back({chunk.chunkIndex, offset, frameDuration, std::move(chunk.speakerWeights)});
        if (static_cast<std::int64_t>(queue_.size()) == fbankBatchSize_) runFbankBatch();
    }

    // Runs the queued windows through FBANK, then processes every window's masks against its own
    // features. A count mismatch throws before any mask is used.
    void runFbankBatch() {
        const auto begin = Clock::now();
        const auto features = x_.runFbankBatch(queue_);
        fbankTime_ += Clock::now() - begin;
        fbankBatches_ += 1;
        if (features.size() != infos_.size()) {
            throw OfflineDiarizationError::processingFailed(
                "FBANK batch produced mismatched output count (" + std::to_string(features.size()) +
                " vs " + std::to_string(infos_.size()) + ")");
        }
        for (std::size_t j = 0; j < infos_.size(); ++j) processMasks(infos_[j], features[j]);
        // Clearing here limits reuse to the same speaker slot of an earlier chunk in the same
        // FBANK batch.
        if (maskSimilarity_) cache_.clear();
        queue_.clear();
        infos_.clear();
    }

    void processMasks(const ChunkInfo& chunk, const MultiArray& features) {
        const auto& rows = chunk.speakerWeights;
        // Speaker count comes from the first frame. Longer frames contribute only that many
        // values, and shorter ones throw below.
        const std::size_t speakers = rows.front().size();
        if (speakers == 0) return;
        // Every row is read for as many speakers as the first holds.
        for (std::size_t f = 1; f < rows.size(); ++f) {
            if (rows[f].size() < speakers) {
                throw OfflineDiarizationError::processingFailed(
                    "Speaker weights of chunk " + std::to_string(chunk.chunkIndex) + " have a frame of " +
                    std::to_string(rows[f].size()) + " values, fewer than the first frame's " +
                    std::to_string(speakers));
            }
        }
        const std::size_t frames = rows.size();
        const float framesF = static_cast<float>(frames);
        float minimumFrames = 1.0f;
        if (chunk.frameDuration > 0.0) {
            // The minimum is the shortest segment as a frame count, at least 1. For example, 0.5 s
            // over 0.02 s frames gives 25.
            minimumFrames = std::max(
                1.0f, static_cast<float>(std::ceil(
                          x_.config_.embedding.minSegmentDurationSeconds / chunk.frameDuration)));
        }
        const bool excludeOverlap = x_.config_.embedding.excludeOverlap;
        overlapped_.assign(frames, false);
        // A frame counts as overlapped when two or more speakers weigh more than 0.001. Only then
        // is it zeroed in the clean mask.
        if (excludeOverlap) {
            for (std::size_t f = 0; f < frames; ++f) {
                std::size_t active = 0;
                for (std::size_t s = 0; s < speakers; ++s) active += rows[f][s] > 0.001f ? 1 : 0;
                overlapped_[f] = active >= 2;
            }
        }
        const auto F = static_cast<std::int64_t>(frames);
        const auto S = static_cast<std::int64_t>(speakers);
        // The pooled buffers are keyed by shape and fully overwritten here. The row-major F×S copy
        // is transposed to S×F, so each speaker's mask is one contiguous span.
        const MultiArray rowMajor = x_.memoryOptimizer_->getPooledBuffer(
            "offline_embedding_row_major_" + std::to_string(F) + "_" + std::to_string(S), {F, S},
            MultiArrayDataType::float32);
        const MultiArray transposed = x_.memoryOptimizer_->getPooledBuffer(
            "offline_embedding_transposed_" + std::to_string(S) + "_" + std::to_string(F), {S, F},
            MultiArrayDataType::float32);
        const std::span<float> flat(rowMajor.dataAs<float>(), frames * speakers);
        const std::span<float> bySpeaker(transposed.dataAs<float>(), frames * speakers);
        std::fill(flat.begin(), flat.end(), 0.0f);
        for (std::size_t f = 0; f < frames; ++f) {
            std::copy_n(rows[f].begin(), speakers, flat.begin() + static_cast<std::ptrdiff_t>(f * speakers));
        }
        platform::accel::transpose(flat, frames, speakers, bySpeaker);

        for (std::size_t s = 0; s < speakers; ++s) {
            evaluations_ += 1;
            auto clock = Clock::now();
            const auto mask = bySpeaker.subspan(s * frames, frames);
            const float full = platform::accel::sum(mask);
            if (mask.empty() || !(full > 0.0f)) {
                maskTime_ += Clock::now() - clock;
                emptyMasks_ += 1;
                continue;
            }
            clean_.assign(mask.begin(), mask.end());
            if (excludeOverlap) {
                for (std::size_t f = 0; f < frames; ++f) {
                    if (overlapped_[f]) clean_[f] = 0.0f;
                }
            }
            const float cleanSum = platform::accel::sum(clean_);
            // The clean mask must carry at least 20% of the frames' weight, even when the full
            // mask is used afterwards. For example, 500 frames need a clean sum of at least 100.
            if (cleanSum < 0.2f * framesF) {
                maskTime_ += Clock::now() - clock;
                emptyMasks_ += 1;
                continue;
            }
            std::vector<float> chosen;
            float active = 0.0f;
            // A clean mask shorter than the minimum is replaced by the full mask and counted as a
            // fallback. For example, a clean sum of 20 against a minimum of 25 takes the full
            // mask.
            if (cleanSum >= minimumFrames) {
                chosen = clean_;
                active = cleanSum;
            } else {
                chosen.assign(mask.begin(), mask.end());
                active = full;
                fallbackMasks_ += 1;
            }
            auto now = Clock::now();
            maskTime_ += now - clock;
            clock = now;
            if (!(active > 0.0f)) {
                emptyMasks_ += 1;
                continue;
            }
            // The mask is resampled only when its frame count differs from what the model's weight
            // input expects.
            const std::vector<float> fitted =
                F == x_.weightFrameCount_
                    ? chosen
                    : FrameWeightResampler(F, x_.weightFrameCount_).apply(chosen);
            const float fittedSum = platform::accel::sum(fitted);
            now = Clock::now();
            resampleTime_ += now - clock;
            if (fitted.empty() || !(fittedSum > 0.0f)) {
                emptyMasks_ += 1;
                continue;
            }
            const std::vector<float>* embedding = nullptr;
            std::vector<float> computed;
            // Reuse compares the chosen masks before resampling, and only for the same local
            // speaker index. Masks of different lengths score 0.
            if (maskSimilarity_) {
                const auto found = cache_.find(s);
                if (found != cache_.end() &&
                    similarity(chosen, found->second.mask) >= skipThreshold_) {
                    embedding = &found->second.embedding;
                    skippedMasks_ += 1;
                }
            }
            if (embedding == nullptr) {
                clock = Clock::now();
                computed = x_.computeEmbedding(features, x_.makeWeightsInput(fitted));
                embeddingTime_ += Clock::now() - clock;
                // Only freshly computed embeddings update the cache. A reused one leaves the
                // cached mask in place as the reference.
                if (maskSimilarity_) cache_[s] = {chosen, computed};
                embedding = &computed;
            }
            // Start and end are the first and last frames above 0.001, and the end is inclusive.
            // For example, [0, 0, 0.5, 0.9, 0] gives frames 2 and 3. With no such frame, both stay
            // 0.
            std::int64_t startFrame = 0;
            std::int64_t endFrame = 0;
            const auto firstActive = std::find_if(chosen.begin(), chosen.end(),
                                                  [](float w) { return w > 0.001f; });
            if (firstActive != chosen.end()) {
                startFrame = firstActive - chosen.begin();
                const auto lastActive = std::find_if(chosen.rbegin(), chosen.rend(),
                                                     [](float w) { return w > 0.001f; });
                endFrame = static_cast<std::int64_t>(chosen.rend() - lastActive) - 1;
            }
            TimedEmbedding pending;
            pending.chunkIndex = chunk.chunkIndex;
            pending.speakerIndex = static_cast<std::int64_t>(s);
            pending.startFrame = startFrame;
            pending.endFrame = endFrame;
            pending.startTime =
                chunk.chunkOffsetSeconds + static_cast<double>(startFrame) * chunk.frameDuration;
            // The end time uses `endFrame + 1`, so it is exclusive. At offset 10 s with 0.02 s
            // frames, frames 2–3 give 10.04–10.08 s.
            pending.endTime =
                chunk.chunkOffsetSeconds + static_cast<double>(endFrame + 1) * chunk.frameDuration;
            pending.frameWeights = std::move(chosen);
            pending.embedding256 = *embedding;
            validMasks_ += 1;
            activeFrameSum_ += active;
            // `pendingEmbeddings_` stays index-aligned with `pending_`, and PLDA results are
            // matched back by position.
            pendingEmbeddings_.push_back(pending.embedding256);
            pending_.push_back(std::move(pending));
            if (static_cast<std::int64_t>(pending_.size()) == pldaGroupSize_) runPldaGroup();
        }
    }

    // Cosine of two masks in single precision; 0 unless both have the same non-zero length and
    // neither is zero.
    static float similarity(const std::vector<float>& mask, const std::vector<float>& cached) {
        if (mask.empty() || mask.size() != cached.size()) return 0.0f;
        const float denominator = std::sqrt(platform::accel::dot(cached, cached)) *
                                  std::sqrt(platform::accel::dot(mask, mask));
        if (!(denominator > 0.0f)) return 0.0f;
        return platform::accel::dot(mask, cached) / denominator;
    }

    // Adds a PLDA vector to each pending embedding by position and moves them into `results_` in
    // order. A size mismatch throws and leaves both pending lists unchanged.
    void runPldaGroup() {
        const auto begin = Clock::now();
        auto rhos = x_.pldaTransform_.transform(pendingEmbeddings_, stop_);
        pldaTime_ += Clock::now() - begin;
        rhoVectors_ += static_cast<std::int64_t>(rhos.size());
        pldaBatches_ += 1;
        if (rhos.size() != pending_.size()) {
            throw OfflineDiarizationError::processingFailed(
                "PldaRho batch size mismatch (expected " + std::to_string(pending_.size()) +
                ", got " + std::to_string(rhos.size()) + ")");
        }
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            pending_[i].rho128 = std::move(rhos[i]);
            results_.push_back(std::move(pending_[i]));
        }
        pendingEmbeddings_.clear();
        pending_.clear();
    }

    void summarise() const {
        using detail::fixed;
        const auto& logger = x_.logger_;
        if (validMasks_ < 1) {
            logger.debug("Embedding extractor produced no valid speaker masks");
        } else {
            logger.debug("Embedding masks generated: " + std::to_string(results_.size()) +
                         " (meanActiveFrames=" +
                         fixed(activeFrameSum_ / static_cast<double>(validMasks_), 2) +
                         ", fallbackMasks=" + std::to_string(fallbackMasks_) +
                         ", emptyMasks=" + std::to_string(emptyMasks_) + ")");
        }
        // The timing line is skipped only when no window, mask evaluation or PLDA vector was
        // processed.
        if (fbankWindows_ == 0 && evaluations_ == 0 && rhoVectors_ == 0) return;
        // Per-item averages are 0 when their count is 0. Resample, embedding and PLDA times are
        // divided by valid masks, and mask preparation by all evaluations.
        const auto per = [](Clock::duration total, std::int64_t divisor) {
            return divisor == 0 ? 0.0
                                : offline_detail::milliseconds(total) / static_cast<double>(divisor);
        };
        using offline_detail::milliseconds;
        std::string line = "Embedding timings: fbankTotal=" + fixed(milliseconds(fbankTime_), 2) +
                           "ms (perWindow=" + fixed(per(fbankTime_, fbankWindows_), 3) +
                           "ms), maskPrepTotal=" + fixed(milliseconds(maskTime_), 2) +
                           "ms (perEval=" + fixed(per(maskTime_, evaluations_), 3) +
                           "ms), resampleTotal=" + fixed(milliseconds(resampleTime_), 2) +
                           "ms (perValid=" + fixed(per(resampleTime_, validMasks_), 3) +
                           "ms), embeddingTotal=" + fixed(milliseconds(embeddingTime_), 2) +
                           "ms (perValid=" + fixed(per(embeddingTime_, validMasks_), 3) +
                           "ms), pldaTotal=" + fixed(milliseconds(pldaTime_), 2) +
                           "ms (perValid=" + fixed(per(pldaTime_, validMasks_), 3) +
                           "ms), batches(fbank=" + std::to_string(fbankBatches_) +
                           ", plda=" + std::to_string(pldaBatches_) + ")";
        if (skippedMasks_ > 0) {
            line += ", skipped=" + std::to_string(skippedMasks_) + "/" + std::to_string(validMasks_);
        }
        logger.debug(line);
        offline_detail::writeProfilingLine("OfflineEmbedding", line);
    }

    const OfflineEmbeddingExtractor& x_;
    const AudioSampleSource& source_;
    std::stop_token stop_;
    // Chunk length in samples, never negative.
    std::int64_t window_ = 0;
    std::int64_t total_ = 0;
    std::int64_t fbankBatchSize_ = 1;
    std::int64_t pldaGroupSize_ = 1;
    bool maskSimilarity_ = false;
    float skipThreshold_ = 0.0f;
    // Scratch audio for one window, reused for every chunk.
    std::vector<float> buffer_;
    std::vector<MultiArray> queue_;
    std::vector<ChunkInfo> infos_;
    // Embeddings awaiting the next PLDA group.
    std::vector<std::vector<float>> pendingEmbeddings_;
    // Timed embeddings still without their PLDA vector.
    std::vector<TimedEmbedding> pending_;
    std::vector<TimedEmbedding> results_;
    // Keyed by local speaker index within a chunk, not by any global speaker.
    std::map<std::size_t, CachedSpeakerEmbedding> cache_;
    // Per-chunk and per-speaker scratch space, reassigned before each use.
    std::vector<bool> overlapped_;
    std::vector<float> clean_;
    std::int64_t fbankWindows_ = 0;
    std::int64_t fbankBatches_ = 0;
    std::int64_t evaluations_ = 0;
    std::int64_t validMasks_ = 0;
    std::int64_t emptyMasks_ = 0;
    std::int64_t fallbackMasks_ = 0;
    std::int64_t skippedMasks_ = 0;
    std::int64_t pldaBatches_ = 0;
    std::int64_t rhoVectors_ = 0;
    double activeFrameSum_ = 0.0;
    Clock::duration fbankTime_{};
    Clock::duration maskTime_{};
    Clock::duration resampleTime_{};
    Clock::duration embeddingTime_{};
    Clock::duration pldaTime_{};
};

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, Channel<SegmentationChunk>& chunks,
    const std::stop_token& stop) const {
    // The run holds references to this extractor and the source, which both outlive this
    // synchronous call.
    return OfflineEmbeddingRun(*this, audioSource, stop).run(chunks);
}

// Converts a complete segmentation into a channel and runs the streaming path over it. All chunks
// are sent and the channel is finished before extraction starts.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const std::vector<float>& audio, const SegmentationOutput& segmentation,
    const std::stop_token& stop) const {
    const ArrayAudioSampleSource source(audio);
    Channel<SegmentationChunk> chunks;
    const double windowSeconds = config_.segmentation.windowDurationSeconds;
    for (std::int64_t c = 0; c < segmentation.numChunks; ++c) {
        const auto index = static_cast<std::size_t>(c);
        // Chunks beyond the weight list, or with empty weights, are left out, so chunk indices can
        // have gaps.
        if (index >= segmentation.speakerWeights.size() ||
            segmentation.speakerWeights[index].empty()) {
            continue;
        }
        SegmentationChunk chunk;
        chunk.chunkIndex = c;
        // A missing offset defaults to the chunk index times the window length. This matches the
        // fallback in `arrive`.
        chunk.chunkOffsetSeconds = index < segmentation.chunkOffsets.size()
                                       ? segmentation.chunkOffsets[index]
                                       : static_cast<double>(c) * windowSeconds;
        chunk.frameDuration = segmentation.frameDuration;
        if (index < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[index];
        chunk.speakerWeights = segmentation.speakerWeights[index];
        chunks.send(std::move(chunk));
    }
    chunks.finish();
    return extractEmbeddings(source, chunks, stop);
}

}  // namespace sonaveil
