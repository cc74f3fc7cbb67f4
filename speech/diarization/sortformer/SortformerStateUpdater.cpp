/*
 * Updates the streaming Sortformer state after each model step and keeps the speaker cache within
 * its capacity. streamingUpdate splits the model's predictions into the cache, FIFO and chunk
 * spans. It appends the chunk's core embeddings and confirmed predictions to the FIFO, and when
 * the FIFO is over length it moves its oldest frames into the speaker cache, folding silent ones
 * into a running mean silence embedding. When the cache is over capacity, compressSpeakerCache
 * scores every cached frame for each speaker from its predictions, boosts the best and newest
 * ones, keeps the top entries up to capacity, and fills unused slots with the silence embedding.
 */
#include "sonaveil/diarization/sortformer/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "sonaveil/diarization/sortformer/SortformerError.hpp"

namespace sonaveil {

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
constexpr float plusInfinity = std::numeric_limits<float>::infinity();

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// The indices of the k highest values among candidates visited in increasing index order;
// on equal values the earlier index stays ahead. A sorted buffer of k entries, no full sort.
class TopK {
  public:
    explicit TopK(std::int64_t k) : k_(std::max<std::int64_t>(0, k)) { best_.reserve(at(k_) + 1); }
    void offer(float value, std::int64_t index) {
        if (k_ == 0) return;
        // When full, a value equal to the weakest kept entry is rejected, so the earlier index
        // keeps its place.
        if (static_cast<std::int64_t>(best_.size()) == k_ && !(value > best_.back().first)) return;
        // upper_bound with "greater than" finds the spot after all equal values, which keeps the
        // list descending with ties in arrival order.
        const auto pos = std::upper_bound(
            best_.begin(), best_.end(), value,
            [](float v, const std::pair<float, std::int64_t>& e) { return v > e.first; });
        best_.insert(pos, {value, index});
        if (static_cast<std::int64_t>(best_.size()) > k_) best_.pop_back();
    }
    const std::vector<std::pair<float, std::int64_t>>& best() const noexcept { return best_; }

  private:
    std::int64_t k_;
    std::vector<std::pair<float, std::int64_t>> best_;
};

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config)
    : config_(std::move(config)) {}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds,
                                                              std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
    const std::int64_t n = SortformerConfig::numSpeakers;
    const std::int64_t d = SortformerConfig::preEncoderDims;
    const std::int64_t S = state.spkcacheLength;
    const std::int64_t F = state.fifoLength;
    const std::int64_t L = leftContext;
    const std::int64_t R = rightContext;
    const auto chunkCount = static_cast<std::int64_t>(chunk.size());
    // preds holds n values per frame for the cache (S frames), the FIFO (F), then the whole chunk
    // (L + C + R). chunk holds d values per frame, and a partial frame is dropped by the division.
    const std::int64_t E = chunkCount / d;
    const std::int64_t C = E - L - R;
    const auto P = static_cast<std::int64_t>(preds.size());

    if (F > 0) {
        if (P < n * (S + F)) {
            throw SortformerError::insufficientPredsLength(
                "Not enough predictions for FIFO in streaming update: " +
                std::to_string(n * (S + F)) + " > " + std::to_string(P));
        }
        // The FIFO's predictions are replaced with the model's newest view of those frames rather
        // than extended.
        state.fifoPreds.emplace(preds.begin() + n * S, preds.begin() + n * (S + F));
    }

    // Fewer frames than both contexts would leave a negative core.
    if (C < 0) {
        throw SortformerError::insufficientChunkLength(
            "Not enough chunk embeddings for streaming update: " + std::to_string(d * (L + R)) +
            " > " + std::to_string(chunkCount));
    }
    const std::span<const float> core = chunk.subspan(at(d * L), at(d * C));

    const std::int64_t A = S + F + L;
    if (P < n * (A + C + R)) {
        // The message tells apart whether the confirmed predictions are short or only the
        // tentative right-context ones are.
        if (P >= n * (A + C)) {
            throw SortformerError::insufficientPredsLength(
                "Not enough predictions for tentative predictions in streaming update: " +
                std::to_string(n * (A + C + R)) + " > " + std::to_string(P));
        }
        throw SortformerError::insufficientPredsLength(
            "Not enough predictions for chunk in streaming update: " + std::to_string(n * (A + C)) +
            " > " + std::to_string(P));
    }
    StreamingUpdateResult result;
    result.numSpeakers = n;
    // Only the core frames are confirmed; right-context predictions are returned as tentative and
    // never stored in the state.
    result.confirmed.assign(preds.begin() + n * A, preds.begin() + n * (A + C));
    result.tentative.assign(preds.begin() + n * (A + C), preds.begin() + n * (A + C + R));

    state.fifo.insert(state.fifo.end(), core.begin(), core.end());
    state.fifoLength += C;
    if (!state.fifoPreds) state.fifoPreds.emplace();
    state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(),
                            result.confirmed.end());

    if (state.fifoLength <= config_.fifoLen()) return result;

    // Pops at least spkcacheUpdatePeriod frames at once. For example, with fifoLen 188, period 144
    // and fifoLength 200, the overflow is 12 and K = min(200, max(144, 12)) = 144.
    const std::int64_t K =
        std::min(state.fifoLength,
                 std::max(config_.spkcacheUpdatePeriod(), state.fifoLength - config_.fifoLen()));
    const std::vector<float> poppedEmbeddings(state.fifo.begin(), state.fifo.begin() + K * d);
    const std::vector<float> poppedPreds(state.fifoPreds->begin(),
                                         state.fifoPreds->begin() + K * n);
    // Runs before the popped frames are erased, on copies, so the silence mean sees exactly the
    // frames that enter the cache.
    updateSilenceProfile(state, poppedEmbeddings, poppedPreds, K);
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + K * d);
    state.fifoLength -= K;
    state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + K * n);

    state.spkcache.insert(state.spkcache.end(), poppedEmbeddings.begin(), poppedEmbeddings.end());
    state.spkcacheLength += K;
    // Cache predictions are kept only once they exist; until the first compression they are
    // rebuilt from preds below.
    if (state.spkcachePreds) {
        state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(),
                                    poppedPreds.end());
    }
    if (state.spkcacheLength <= config_.spkcacheLen()) return result;

    if (!state.spkcachePreds) {
        // The model's current view of the frames cached so far, then the popped ones.
        std::vector<float> cachePreds;
        // Uses the model's predictions for the S cached frames from this step, which line up with
        // the cache embeddings already held.
        if (S >= 1) cachePreds.assign(preds.begin(), preds.begin() + n * S);
        cachePreds.insert(cachePreds.end(), poppedPreds.begin(), poppedPreds.end());
        state.spkcachePreds = std::move(cachePreds);
    }
    compressSpeakerCache(state);
    return result;
}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> out(values.size());
    std::transform(values.begin(), values.end(), out.begin(),
                   [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    return out;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state,
                                                  std::span<const float> embeddings,
                                                  std::span<const float> predictions,
                                                  std::int64_t frameCount) const {
    const std::int64_t n = SortformerConfig::numSpeakers;
    const std::int64_t d = SortformerConfig::preEncoderDims;
    const auto predCount = static_cast<std::int64_t>(predictions.size());
    const auto embCount = static_cast<std::int64_t>(embeddings.size());
    const auto meanCount = static_cast<std::int64_t>(state.meanSilenceEmbedding.size());
    for (std::int64_t i = 0; i < frameCount; ++i) {
        float sum = 0.0f;
        for (std::int64_t s = 0; s < n && i * n + s < predCount; ++s)
            sum += predictions[at(i * n + s)];
        // A frame counts as silence only when its summed speaker probabilities are below the
        // threshold; an equal or NaN sum does not.
        if (!(config_.silenceThreshold() > sum)) continue;
        const auto c = static_cast<float>(state.silenceFrameCount);
        for (std::int64_t j = 0; j < d && j < meanCount && i * d + j < embCount; ++j) {
            float& mean = state.meanSilenceEmbedding[at(j)];
            // Running mean: with 3 earlier silent frames, a mean of 0.2 and a new value of 1.0
            // give (0.6 + 1.0) / 4 = 0.4.
            mean = (mean * c + embeddings[at(i * d + j)]) / (c + 1.0f);
        }
        state.silenceFrameCount += 1;
    }
}

void SortformerStateUpdater::compressSpeakerCache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    const std::int64_t n = SortformerConfig::numSpeakers;
    const std::int64_t d = SortformerConfig::preEncoderDims;
    const std::int64_t N = state.spkcacheLength;
    const std::int64_t capacity = config_.spkcacheLen();
    const std::int64_t silenceFrames = config_.spkcacheSilFramesPerSpk();

    // The integer division happens before the cast. For example, capacity 188, 4 speakers and 3
    // silence frames give a quota of 47 − 3 = 44, and a rate of 0.75 then gives 33.
    const auto quota = static_cast<float>(capacity / n - silenceFrames);
    const auto strong = static_cast<std::int64_t>(quota * config_.strongBoostRate());
    const auto weak = static_cast<std::int64_t>(quota * config_.weakBoostRate());
    const auto minPositive = static_cast<std::int64_t>(quota * config_.minPosScoresRate());

    const std::vector<float>& cachePreds = *state.spkcachePreds;
    std::vector<float> scores = getLogPredScores(cachePreds, N);
    scores = disableLowScores(cachePreds, std::move(scores), N, minPositive);
    // Frames past the capacity are the ones just popped from the FIFO; the flat boost favours
    // keeping recent speech.
    for (std::int64_t f = capacity; f < N; ++f) {
        for (std::int64_t s = 0; s < n; ++s) scores[at(f * n + s)] += config_.scoresBoostLatest();
    }
    if (N > 0) {
        if (strong > 0) {
            // The strong boost adds 2 ln 2 and the weak one ln 2. The top frames get both boosts,
            // since both are applied to each speaker's own best frames.
            boostTopkScores(scores, std::min(N, strong), N, 2.0f * std::numbers::ln2_v<float>);
        }
        if (weak > 0) boostTopkScores(scores, std::min(N, weak), N, std::numbers::ln2_v<float>);
    }
    // Adds silenceFrames placeholder frames with +infinity for every speaker. They always win a
    // slot, and getTopkIndices later marks those slots as silence.
    scores.insert(scores.end(), at(silenceFrames * n), plusInfinity);

    const auto [indices, disabled] = getTopkIndices(scores, N + silenceFrames, capacity);

    std::vector<float> embeddings(at(capacity * d), 0.0f);
    std::vector<float> newPreds(at(capacity * n), 0.0f);
    const std::size_t silenceCount =
        std::min(state.meanSilenceEmbedding.size(), static_cast<std::size_t>(d));
    for (std::int64_t k = 0; k < capacity; ++k) {
        // A disabled slot takes the mean silence embedding and keeps zero predictions.
        if (disabled[at(k)]) {
            std::copy_n(state.meanSilenceEmbedding.begin(), silenceCount,
                        embeddings.begin() + k * d);
            continue;
        }
        // indices are real cache frame indices, grouped by speaker and ascending within each
        // speaker.
        const std::int64_t f = indices[at(k)];
        std::copy_n(state.spkcache.begin() + f * d, d, embeddings.begin() + k * d);
        std::copy_n(cachePreds.begin() + f * n, n, newPreds.begin() + k * n);
    }
    state.spkcache = std::move(embeddings);
    state.spkcacheLength = capacity;
    state.spkcachePreds = std::move(newPreds);
}

// With s′ ranging over the other speakers, the score equals log p_s + Σ log(1 − p_s′) + ln 2,
// because sumB includes b_s and cancels it. For example, with p = (0.9, 0.1, 0, 0), speaker 0
// scores about −0.105 − 0.105 + 0.693 = 0.48 and speaker 1 scores −2.30 − 2.30 + 0.69 = −3.91. The
// threshold t keeps both logarithms finite.
std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> predictions,
                                                            std::int64_t frameCount) const {
    const std::int64_t n = SortformerConfig::numSpeakers;
    const float t = config_.predScoreThreshold();
    const float ln2 = std::numbers::ln2_v<float>;
    std::vector<float> scores(at(frameCount * n));
    for (std::int64_t f = 0; f < frameCount; ++f) {
        float sumB = 0.0f;
        float b[SortformerConfig::numSpeakers];
        for (std::int64_t s = 0; s < n; ++s) {
            const float p = predictions[at(f * n + s)];
            const float a = std::log(std::clamp(p, t, std::numeric_limits<float>::max()));
            b[s] = std::log1p(-std::min(std::max(p, 0.0f), 1.0f - t));
            scores[at(f * n + s)] = a - b[s] + ln2;
            sumB += b[s];
        }
        for (std::int64_t s = 0; s < n; ++s) scores[at(f * n + s)] += sumB;
    }
    return scores;
}

std::vector<float> SortformerStateUpdater::disableLowScores(std::span<const float> predictions,
                                                            std::vector<float> scores,
                                                            std::int64_t frameCount,
                                                            std::int64_t minPositiveScores) const {
    const std::int64_t n = SortformerConfig::numSpeakers;
    std::int64_t positive[SortformerConfig::numSpeakers] = {};
    for (std::int64_t f = 0; f < frameCount; ++f) {
        for (std::int64_t s = 0; s < n; ++s) {
            // This counts, per speaker, the frames that are active and scored positive, before any
            // score is changed.
            if (predictions[at(f * n + s)] > 0.5f && scores[at(f * n + s)] > 0.0f) ++positive[s];
        }
    }
    for (std::int64_t f = 0; f < frameCount; ++f) {
        for (std::int64_t s = 0; s < n; ++s) {
            float& score = scores[at(f * n + s)];
            if (!(predictions[at(f * n + s)] > 0.5f)) {
                score = minusInfinity;
            } else if (score <= 0.0f && positive[s] >= minPositiveScores) {
                score = minusInfinity;
            }
        }
    }
    return scores;
}

void SortformerStateUpdater::boostTopkScores(std::vector<float>& scores, std::int64_t count,
                                             std::int64_t frameCount, float scale) const {
    const std::int64_t n = SortformerConfig::numSpeakers;
    for (std::int64_t s = 0; s < n; ++s) {
        TopK top(count);
        for (std::int64_t f = 0; f < frameCount; ++f) {
            const float score = scores[at(f * n + s)];
            // Disabled scores are never boosted, so fewer than count frames may gain the bonus.
            if (score > minusInfinity) top.offer(score, f);
        }
        for (const auto& [score, f] : top.best()) scores[at(f * n + s)] += scale;
    }
}

std::pair<std::vector<std::int64_t>, std::vector<bool>> SortformerStateUpdater::getTopkIndices(
    std::span<const float> scores, std::int64_t frameCount, std::int64_t count) const {
    if (count < 1) return {};
    const std::int64_t n = SortformerConfig::numSpeakers;
    const std::int64_t M = frameCount;
    // Candidates are numbered speaker by speaker as s·M + f, so one frame can be picked once for
    // each speaker.
    TopK top(std::min(n * M, count));
    for (std::int64_t s = 0; s < n; ++s) {
        for (std::int64_t f = 0; f < M; ++f) top.offer(scores[at(f * n + s)], s * M + f);
    }
    std::vector<std::int64_t> entries(at(count), SortformerConfig::maxIndex);
    const auto& best = top.best();
    for (std::size_t j = 0; j < best.size(); ++j) {
        // A pick with −infinity score is treated like an empty slot.
        entries[j] = best[j].first == minusInfinity ? SortformerConfig::maxIndex : best[j].second;
    }
    // Sorting the flat numbers groups the picks by speaker, and frame order holds within each
    // speaker.
    std::sort(entries.begin(), entries.end());
    std::vector<bool> disabled(at(count), false);
    const std::int64_t firstSilence = M - config_.spkcacheSilFramesPerSpk();
    for (std::size_t j = 0; j < entries.size(); ++j) {
        if (entries[j] == SortformerConfig::maxIndex) {
            disabled[j] = true;
        } else {
            entries[j] %= M;
            // Indices at or beyond M − spkcacheSilFramesPerSpk are the placeholder frames added
            // with +infinity scores, so they become silence slots.
            if (entries[j] >= firstSilence) disabled[j] = true;
        }
        if (disabled[j]) entries[j] = 0;
    }
    return {std::move(entries), std::move(disabled)};
}

}  // namespace sonaveil
