// The offline diarizer's entry points: model preparation and the pipeline of one run.
#include "sonaveil/diarization/offline/OfflineDiarizerManager.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>

#include "foundation/HubFiles.hpp"
#include "foundation/NumberText.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/diarization/offline/OfflineClusteringPhase.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"
#include "sonaveil/diarization/offline/OfflineEmbeddingExtractor.hpp"
#include "sonaveil/diarization/offline/OfflineEmbeddingsExport.hpp"
#include "sonaveil/diarization/offline/OfflineReconstruction.hpp"
#include "sonaveil/diarization/offline/OfflineSegmentationProcessor.hpp"
#include "sonaveil/foundation/ArrayAudioSampleSource.hpp"
#include "sonaveil/foundation/AudioSourceFactory.hpp"
#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/foundation/Channel.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "sonaveil/foundation/TaskGroup.hpp"
#include "sonaveil/foundation/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonaveil {

namespace {

using Clock = std::chrono::steady_clock;

// Wall time elapsed since start, in seconds, measured on the steady clock so that clock
// adjustments do not distort stage timings.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Describes the exception being handled; only meaningful inside a catch block.
std::string currentErrorText() { return hub::describe(std::current_exception()); }

// Runs cleanup() of the temporary sample file however the run ends.
struct SampleFileCleanup {
    // A reference, so the source must outlive this guard; declaring the guard after the source
    // keeps that order.
    const DiskBackedAudioSampleSource& source;
    ~SampleFileCleanup() { source.cleanup(); }
};

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

// Returns the current model set under the lock. A caller keeps its own shared pointer, so a later
// initialize that replaces the set does not free models a run is still using.
std::shared_ptr<const OfflineDiarizerModels> OfflineDiarizerManager::models() const {
    std::lock_guard lock(modelsMutex_);
    return models_;
}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    // The shared pointer is built outside the lock, so the critical section is only the swap.
    auto loaded = std::make_shared<const OfflineDiarizerModels>(std::move(models));
    {
        std::lock_guard lock(modelsMutex_);
        models_ = std::move(loaded);
    }
    logger_.info("Offline diarizer models initialized");
}

std::filesystem::path OfflineDiarizerManager::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

void OfflineDiarizerManager::removeRepositoryFolder(const std::filesystem::path& base,
                                                    const std::string& failurePrefix) const {
    std::error_code ec;
    // remove_all deletes a link itself and never follows it out of the folder.
    std::filesystem::remove_all(base / "speaker-diarization", ec);
    // A missing folder stays silent. Other removal errors are only logged, so preparation goes on
    // and the following load reports any real problem.
    if (ec && ec.value() != ENOENT) logger_.warning(failurePrefix + ec.message());
}

void OfflineDiarizerManager::prepareModels(const std::optional<std::filesystem::path>& directory,
                                           bool forceRedownload, std::stop_token stop) {
    // Serialises whole preparations: a second caller waits here, then finds models set and returns
    // early unless it forces a reload. This mutex is separate from the one models() takes, so the
    // check below does not deadlock.
    std::lock_guard preparation(preparationMutex_);
    if (!forceRedownload && models()) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const std::filesystem::path base =
        std::filesystem::absolute(directory ? *directory : defaultModelsDirectory())
            .lexically_normal();
    // A forced reload deletes the cached repository first, so the load below fetches it again.
    if (forceRedownload) {
        removeRepositoryFolder(base, "Failed to purge diarizer cache during forced reload: ");
    }

    std::exception_ptr firstFailure;
    try {
        OfflineDiarizerModels loaded = OfflineDiarizerModels::load(base, {}, stop);
        initialize(loaded);
        prewarm(loaded);
        logger_.info("Offline diarizer models loaded from " + base.string());
        return;
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // Any other failure is kept so it can be logged and checked for cache damage before the
        // second attempt.
        firstFailure = std::current_exception();
    }
    logger_.error("Initial offline diarizer model load failed: " + hub::describe(firstFailure));
    logger_.info("Attempting fallback download and compilation");
    // A folder our runtime cannot run would only be fetched again to fail the same way.
    if (hub::isDamagedCache(firstFailure)) {
        removeRepositoryFolder(base, "Failed to remove cached diarizer repo before fallback: ");
    }
    // The second attempt repeats the same load, starting from an empty cache if the folder was
    // removed above. Its failure is logged and rethrown, and the first failure is dropped.
    try {
        OfflineDiarizerModels loaded = OfflineDiarizerModels::load(base, {}, stop);
        initialize(loaded);
        prewarm(loaded);
        logger_.info("Fallback download + compile completed in " +
                     detail::fixed(loaded.compilationDuration, 2) + "s at " + base.string());
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        logger_.error("Fallback offline diarizer model load failed: " + currentErrorText());
        throw;
    }
}

// Runs each model once before real use. Each stage is timed alone, and a failure in either is
// logged at debug level and swallowed, so prewarming never makes preparation fail.
void OfflineDiarizerManager::prewarm(const OfflineDiarizerModels& models) const {
    auto start = Clock::now();
    try {
        if (!models.segmentationModel) throw OfflineDiarizationError::modelNotLoaded("Segmentation");
        // One window's input shaped 1×1×chunkSize; only running the model matters, and the output
        // is discarded.
        platform::ml::MultiArray audio({1, 1, config_.segmentation.chunkSize()},
                                       platform::ml::MultiArrayDataType::float32);
        (void)models.segmentationModel->predictionFeatures(
            ZeroCopyDiarizerFeatureProvider({{"audio", audio}}));
        logger_.debug("Segmentation model prewarmed in " + detail::fixed(secondsSince(start), 3) +
                      "s");
    } catch (...) {
        logger_.debug("Segmentation prewarm skipped: " + currentErrorText());
    }
    start = Clock::now();
    try {
        prewarmEmbeddingStack(models);
        logger_.debug("Embedding stack prewarmed in " + detail::fixed(secondsSince(start), 3) +
                      "s");
    } catch (...) {
        logger_.debug("Embedding prewarm skipped: " + currentErrorText());
    }
}

// Feeds the embedding stack one synthetic chunk: a window of zero samples and a single frame
// covering the whole window, with weight 1 for one speaker and a chunk offset of 0.
void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                              PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                              config_);
    const auto& segmentation = config_.segmentation;
    const auto window = static_cast<std::size_t>(
        static_cast<double>(segmentation.sampleRate) * segmentation.windowDurationSeconds);
    SegmentationOutput output;
    output.logProbs = {{{0.0f}}};
    output.speakerWeights = {{{1.0f}}};
    output.numChunks = 1;
    output.numFrames = 1;
    output.numSpeakers = 1;
    output.chunkOffsets = {0.0};
    // The 0.001 s floor keeps the frame duration positive even for a degenerate window length.
    output.frameDuration = std::max(segmentation.windowDurationSeconds, 0.001);
    (void)extractor.extractEmbeddings(std::vector<float>(window, 0.0f), output);
}

DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio,
                                                  const ProgressCallback& progressCallback) {
    // In-memory audio needs no conversion, so the loading time reported is 0.
    return process(ArrayAudioSampleSource(audio), 0.0, progressCallback);
}

DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& audioFile,
                                                  const ProgressCallback& progressCallback) {
    const AudioSourceFactory factory;
    // Converts the file to samples at the configured rate in a temporary disk-backed source; its
    // seconds value is passed on as the audio loading time.
    const auto converted = factory.makeDiskBackedSource(
        audioFile, static_cast<int>(config_.segmentation.sampleRate));
    // Declared before processing, so the converted file is cleaned up whether the run returns or
    // throws.
    const SampleFileCleanup cleanup{converted.source};
    return process(converted.source, converted.seconds, progressCallback);
}

DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& audioSource,
                                                  double audioLoadingSeconds,
                                                  const ProgressCallback& progressCallback) {
    // Works on a validated copy of the settings, so every stage of this run sees the same values.
    // Validation comes before any model loading, so a bad configuration fails without touching the
    // model cache.
    const OfflineDiarizerConfig config = config_;
    config.validate();
    std::shared_ptr<const OfflineDiarizerModels> models = this->models();
    if (!models) {
        // Models are loaded lazily from the default directory on first use.
        prepareModels(std::nullopt, false);
        models = this->models();
    }
    if (!models) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");

    const auto runStart = Clock::now();
    const std::int64_t sampleCount = audioSource.sampleCount();
    const std::int64_t step = config.segmentation.stepSize();
    // Ceiling of sampleCount / step, at least 1, used only as the progress total: 480000 samples
    // with a 16000-sample step give 30. stepSize never returns below 1, so the division is
    // defined.
    const auto estimatedChunks =
        static_cast<int>(std::max<std::int64_t>(1, (sampleCount + step - 1) / step));

    // Segmentation (producer) and embedding extraction (consumer) run concurrently, joined by this
    // channel. The result and timing variables below are written by the tasks and read only after
    // tasks.wait() returns.
    Channel<SegmentationChunk> chunks;
    SegmentationOutput segmentation;
    double segmentationSeconds = 0.0;
    std::vector<TimedEmbedding> embeddings;
    double embeddingSeconds = 0.0;
    {
        TaskGroup tasks(2);
        tasks.spawn([&](std::stop_token stop) {
            try {
                const OfflineSegmentationProcessor processor;
                const auto start = Clock::now();
                segmentation = processor.segment(
                    audioSource, *models->segmentationModel, config.segmentation,
                    [&](const SegmentationChunk& chunk) {
                        // Progress counts chunks produced, against an estimate that can differ
                        // from the real chunk count.
                        if (progressCallback) {
                            progressCallback(static_cast<int>(chunk.chunkIndex + 1), estimatedChunks);
                        }
                        // Stop only when the consumer is gone.
                        return !chunks.send(chunk);
                    },
                    stop);
                segmentationSeconds = secondsSince(start);
                // Marks the end of the chunk stream for the consuming task.
                chunks.finish();
            } catch (...) {
                // On failure, the channel carries the exception to the consumer before the task
                // rethrows it to the group.
                chunks.fail(std::current_exception());
                throw;
            }
        });
        tasks.spawn([&](std::stop_token stop) {
            const OfflineEmbeddingExtractor extractor(
                models->fbankModel, models->embeddingModel,
                PLDATransform(models->pldaRhoModel, models->pldaPsi), config);
            const auto start = Clock::now();
            embeddings = extractor.extractEmbeddings(audioSource, chunks, stop);
            embeddingSeconds = secondsSince(start);
        });
        try {
            tasks.wait();
        } catch (...) {
            // If a task failed, the channel is also marked failed before rethrowing, so the other
            // side sees the error rather than a normal end.
            chunks.fail(std::current_exception());
            throw;
        }
    }
    logger_.debug("Segmentation completed in " + detail::shortestText(segmentationSeconds) +
                  "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) +
                  " vectors in " + detail::shortestText(embeddingSeconds) + "s (async)");

    const PLDATransform clusteringPlda(models->pldaRhoModel, models->pldaPsi);
    // No embeddings means no chunk yielded usable speech; this is reported as its own error kind
    // rather than as an empty result.
    if (embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

    const auto clusteringStart = Clock::now();
    const auto clustered =
        OfflineClusteringPhase::run(embeddings, segmentation.numChunks, segmentation.numSpeakers,
                                    config, clusteringPlda, logger_);
    const double clusteringSeconds = secondsSince(clusteringStart);

    if (clustered.assignments.empty()) {
        logger_.debug("Clustering completed in " + detail::shortestText(clusteringSeconds) +
                      "s with no assignments");
    } else {
        // Counts embeddings per cluster index in ascending order for the log: assignments 0, 1, 0
        // log as "0: 2, 1: 1".
        std::map<int, int> histogram;
        for (const int a : clustered.assignments) ++histogram[a];
        std::string text;
        for (const auto& [index, count] : histogram) {
            text += (text.empty() ? "" : ", ") + std::to_string(index) + ": " + std::to_string(count);
        }
        logger_.debug("Clustering completed in " + detail::shortestText(clusteringSeconds) +
                      "s with " + std::to_string(clustered.centroids.size()) +
                      " centroids (assignment histogram: [" + text + "])");
    }

    // Turns the per-chunk cluster assignments and centroids back into timed speaker segments over
    // the segmentation output; the speaker database is then derived from those segments.
    const OfflineReconstruction reconstruction(config, AppLogger("OfflineReconstruction"));
    DiarizationResult result;
    result.segments = reconstruction.reconstruct(segmentation, clustered.chunkAssignments,
                                                 clustered.centroids);
    result.speakerDatabase = OfflineReconstruction::speakerDatabase(result.segments);
    // Embeddings are written to disk only when a path is configured, and returned to the caller
    // only when exposeChunkEmbeddings is set.
    if (const auto& path = config.exportSettings.embeddingsPath) {
        OfflineEmbeddingsExport::exportEmbeddings(embeddings, clustered.assignments, *path, logger_);
    }
    if (config.exposeChunkEmbeddings) {
        result.chunkEmbeddings = OfflineEmbeddingsExport::buildPublicChunkEmbeddings(
            embeddings, clustered.assignments, logger_);
    }

    const double total = secondsSince(runStart);
    // Post-processing time is the wall time the measured stages do not account for. Segmentation
    // and embedding ran in parallel, so their sum can exceed the wall time and make this negative;
    // a negative or NaN value is then clamped to 0.
    double postProcessing = total - segmentationSeconds - embeddingSeconds - clusteringSeconds;
    if (!(postProcessing > 0.0)) postProcessing = 0.0;
    result.timings = PipelineTimings(models->compilationDuration, audioLoadingSeconds,
                                     segmentationSeconds, embeddingSeconds, clusteringSeconds,
                                     postProcessing);
    return result;
}

}  // namespace sonaveil
