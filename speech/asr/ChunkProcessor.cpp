// The regular chunk path: worker pool, dispatch of chunks on up to pool-size workers, and the
// decode of one chunk.
#include "sonaveil/asr/ChunkProcessor.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <string>
#include <utility>

#include "accel/BlasThreads.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/asr/AsrManager.hpp"
#include "sonaveil/asr/TdtDecoderState.hpp"
#include "sonaveil/foundation/ASRConstants.hpp"
#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/foundation/Channel.hpp"
#include "sonaveil/foundation/TaskGroup.hpp"

namespace sonaveil {

namespace {

constexpr int frameSamples = ASRConstants::samplesPerEncoderFrame;
constexpr int windowSamples = ASRConstants::maxModelSamples;
// Kept free at the end of the window.
constexpr int windowMargin = 160;

int wholeFrames(std::int64_t samples) { return static_cast<int>(samples / frameSamples); }

// The calling manager first, then fresh managers sharing its configuration and model set; the
// extra managers live as long as the pool.
struct WorkerPool {
    std::vector<std::unique_ptr<AsrManager>> extras;
    std::vector<AsrManager*> workers;
};

WorkerPool makeWorkerPool(AsrManager& manager, int size, const AppLogger& logger) {
    WorkerPool pool;
    pool.workers.push_back(&manager);
    const auto models = manager.asrModels();
    if (!models) return pool;
    const int n = std::max(1, size);
    for (int i = 1; i < n; ++i) {
        pool.extras.push_back(std::make_unique<AsrManager>(manager.config(), models));
        pool.workers.push_back(pool.extras.back().get());
    }
    if (n >= 2) logger.debug("ChunkProcessor using worker pool of size " + std::to_string(n));
    return pool;
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource,
                               std::int64_t totalSamples, AppLogger logger, double overlapSeconds,
                               int melContextSamples, int noMelWarmupPrefixFrames)
    : sampleSource_(std::move(sampleSource)),
      totalSamples_(totalSamples),
      logger_(std::move(logger)),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples),
      noMelWarmupPrefixFrames_(noMelWarmupPrefixFrames) {}

int ChunkProcessor::overlapSamples(int chunkSamples) const {
    const auto nominal = static_cast<std::int64_t>(overlapSeconds_ * ASRConstants::sampleRate);
    return static_cast<int>(std::min<std::int64_t>(chunkSamples / 2, nominal) / frameSamples *
                            frameSamples);
}

ChunkProcessor::ChunkGeometry ChunkProcessor::chunkGeometry(
    bool melChunkContext, std::optional<AsrModelVersion> version) const {
    ChunkGeometry g;
    const int context = melChunkContext ? melContextSamples_ : 0;
    g.chunkSamples = std::max(windowSamples - context - windowMargin, frameSamples) / frameSamples *
                     frameSamples;
    g.overlapSamples = overlapSamples(g.chunkSamples);
    g.strideSamples =
        std::max(g.chunkSamples - g.overlapSamples, frameSamples) / frameSamples * frameSamples;
    g.leftContextSamples = context;
    g.warmupPrefixSamples = !melChunkContext && version == AsrModelVersion::v3
                                ? noMelWarmupPrefixFrames_ * frameSamples
                                : 0;
    return g;
}

std::vector<ChunkStartDecision> ChunkProcessor::fixedChunkStarts(int strideSamples) const {
    std::vector<ChunkStartDecision> starts{{0, false}};
    const std::int64_t stride = std::max(strideSamples, 1);
    for (std::int64_t s = stride; s < totalSamples_; s += stride) starts.push_back({s, false});
    return starts;
}

ASRResult ChunkProcessor::process(AsrManager& manager, Clock::time_point startTime,
                                  const ProgressHandler& progressHandler,
                                  std::optional<Language> language,
                                  const std::stop_token& stop) const {
    const ASRConfig& config = manager.config();
    const WorkerPool pool = makeWorkerPool(manager, config.parallelChunkConcurrency(), logger_);
    // Each worker's matrix products get their share of the cores, not all of them each.
    const platform::accel::BlasThreadLimit blasThreads(
        platform::accel::BlasThreadLimit::forWorkers(static_cast<int>(pool.workers.size())));
    const auto models = manager.asrModels();
    const std::optional<AsrModelVersion> version =
        models ? std::optional(models->version()) : std::nullopt;
    const int decoderLayers = version == AsrModelVersion::tdtCtc110m ? 1 : 2;

    if (version == AsrModelVersion::v3 && config.dualDecodeArbitration() &&
        !config.melChunkContext()) {
        return processWithDualDecodeArbitration(manager, pool.workers, decoderLayers, windowSamples,
                                                startTime, progressHandler, language, stop);
    }

    const ChunkGeometry g = chunkGeometry(config.melChunkContext(), version);
    const std::vector<ChunkStartDecision> plan =
        (version == AsrModelVersion::v3 && !config.melChunkContext()) || g.warmupPrefixSamples > 0
            ? planChunkStarts(g.chunkSamples, g.strideSamples, g.warmupPrefixSamples > 0)
            : fixedChunkStarts(g.strideSamples);

    // A finished chunk: its tokens, or the error that ended it.
    struct Finished {
        int index = 0;
        std::vector<TimedToken> tokens;
        int worker = 0;
        std::exception_ptr error;
    };
    Channel<Finished> finished;
    // Stops the chunks when the caller stops, when one chunk fails and when this loop fails.
    std::stop_source callStop;
    const std::stop_callback forwardStop(stop, [&callStop] { callStop.request_stop(); });

    std::deque<int> freeWorkers;
    for (int w = 0; w < static_cast<int>(pool.workers.size()); ++w) freeWorkers.push_back(w);
    // One window buffer per worker; a worker runs one chunk at a time.
    std::vector<std::vector<float>> buffers(pool.workers.size());
    std::vector<std::optional<std::vector<TimedToken>>> results;
    int inFlight = 0;
    TaskGroup group(pool.workers.size(), callStop.get_token());

    // Every started chunk sends exactly one Finished, so a wait never outlives the chunks; a
    // stop ends the wait early.
    auto collectNextResult = [&] {
        std::optional<Finished> next = finished.next(callStop.get_token());
        --inFlight;
        if (next->error) std::rethrow_exception(next->error);
        results[static_cast<std::size_t>(next->index)] = std::move(next->tokens);
        freeWorkers.push_back(next->worker);
    };

    try {
        int i = 0;
        std::int64_t s = plan.front().start;
        bool warmup = plan.front().useWarmupPrefix;
        while (s < totalSamples_) {
            checkCancellation(stop);
            const std::int64_t prefix =
                warmup && i > 0 ? std::min<std::int64_t>(s, g.warmupPrefixSamples) : 0;
            const std::int64_t e =
                s + std::max<std::int64_t>(g.chunkSamples - prefix, frameSamples);
            const std::int64_t clippedEnd = std::min(e, totalSamples_);
            if (s >= clippedEnd) break;
            const int context = i > 0 && prefix == 0 ? g.leftContextSamples : 0;
            const std::int64_t leadIn = std::max<std::int64_t>(context, prefix);

            ChunkWindow window;
            window.readStart = s - leadIn;
            window.end = clippedEnd;
            window.contextSamples = context;
            window.isLast = e >= totalSamples_;
            if (prefix > 0) window.recordFromFrame = wholeFrames(s);

            if (freeWorkers.empty()) collectNextResult();
            const int worker = freeWorkers.front();
            freeWorkers.pop_front();
            results.emplace_back();
            const int index = i;
            AsrManager* const recogniser = pool.workers[static_cast<std::size_t>(worker)];
            std::vector<float>& buffer = buffers[static_cast<std::size_t>(worker)];
            group.spawn([this, &finished, &buffer, recogniser, decoderLayers, window, language,
                         index, worker](std::stop_token token) {
                try {
                    finished.send(
                        {index,
                         decodeChunk(*recogniser, decoderLayers, window, language, token, buffer),
                         worker, nullptr});
                } catch (...) {
                    finished.send({index, {}, worker, std::current_exception()});
                    throw;
                }
            });
            ++inFlight;
            ++i;

            if (e >= totalSamples_) break;
            // Progress follows dispatch, and the last chunk reports none.
            if (progressHandler) {
                progressHandler(
                    std::clamp(static_cast<double>(clippedEnd) / static_cast<double>(totalSamples_),
                               0.0, 1.0));
            }
            if (static_cast<std::size_t>(i) < plan.size()) {
                s = plan[static_cast<std::size_t>(i)].start;
                warmup = plan[static_cast<std::size_t>(i)].useWarmupPrefix;
            } else {
                s += g.strideSamples;
                warmup = false;
            }
            if (freeWorkers.empty() && inFlight > 0) collectNextResult();
        }
        while (inFlight > 0) {
            checkCancellation(stop);
            collectNextResult();
        }
        group.wait();
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        callStop.request_stop();
        try {
            group.wait();
        } catch (...) {
            // A chunk's own failure says more than the stop it caused in this loop.
            if (isCancellation(error) && !stop.stop_requested()) error = std::current_exception();
        }
        std::rethrow_exception(error);
    }

    std::vector<std::vector<TimedToken>> lists;
    lists.reserve(results.size());
    for (auto& slot : results) lists.push_back(slot ? std::move(*slot) : std::vector<TimedToken>{});
    return assemble(manager, lists, startTime);
}

std::vector<TimedToken> ChunkProcessor::decodeChunk(AsrManager& worker, int decoderLayers,
                                                    const ChunkWindow& window,
                                                    std::optional<Language> language,
                                                    const std::stop_token& stop,
                                                    std::vector<float>& buffer) const {
    const std::int64_t count = window.end - window.readStart;
    if (count <= 0) return {};
    // The chunk's samples, then zeros up to the model window: only the part after this chunk's
    // samples is cleared, the rest is overwritten.
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(count, windowSamples));
    const auto n = static_cast<std::size_t>(count);
    buffer.resize(size);
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end(), 0.0f);
    sampleSource_->copySamples(std::span(buffer.data(), n), window.readStart, count);
    const std::span<const float> samples(buffer.data(), size);

    // Every chunk starts from its own fresh state; an allocation failure is an ASRError.
    TdtDecoderState state(decoderLayers);
    state.reset();

    // The decoder's frame limit counts from the window's first frame, context included;
    // leaving the context out of it would skip the chunk's last frame.
    const int leadingFrames = window.contextSamples / frameSamples;
    const int frameLimit =
        leadingFrames +
        static_cast<int>(ASRConstants::calculateEncoderFrames(count - window.contextSamples));
    // Frames are counted from the first sample in the window: with a context frame in front,
    // counting from the chunk start would put every token one frame late.
    const int frameOffset = wholeFrames(window.readStart);
    const std::optional<int> startFrame = window.recordFromFrame ? std::optional(0) : std::nullopt;
    const auto [hypothesis, sequenceLength] = worker.runChunkInference(
        samples, static_cast<int>(count), frameLimit, state, leadingFrames, window.isLast,
        frameOffset, language, window.recordFromFrame, startFrame, stop);
    return zipTokens(hypothesis, sequenceLength);
}

std::vector<TimedToken> ChunkProcessor::zipTokens(const TdtHypothesis& hypothesis,
                                                  int encoderSequenceLength) {
    const std::size_t n = hypothesis.ySequence.size();
    if (n == 0 || encoderSequenceLength == 0) return {};
    if (hypothesis.timestamps.size() != n || hypothesis.tokenConfidences.size() != n)
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    const bool withDurations = hypothesis.tokenDurations.size() == n;
    std::vector<TimedToken> tokens;
    tokens.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        tokens.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i],
                          hypothesis.tokenConfidences[i],
                          withDurations ? hypothesis.tokenDurations[i] : 0});
    }
    return tokens;
}

}  // namespace sonaveil
