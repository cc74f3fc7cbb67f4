/*
 * Runs speaker diarization over a whole buffer. performCompleteDiarization cuts 16 kHz audio into
 * overlapping chunks. processChunk segments each window into per-frame activity of local speakers,
 * extracts one embedding per local speaker, and has the shared speakerManager map it to a global
 * speaker. createTimedSegments then turns each attributed speaker's runs of active frames into
 * timed segments. initialize must come first, because both models come from the set it receives;
 * after cleanup drops that set, processing throws notInitialized again. Stage times are summed
 * across windows and reported only in debug mode.
 */
#include "sonaveil/diarization/online/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "sonaveil/diarization/online/DiarizerError.hpp"

namespace sonaveil {

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds on the monotonic clock.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whole seconds (halves away from zero) times the sample rate, refused when it cannot be a
// sample count.
std::int64_t samplesFor(float seconds, std::int64_t sampleRate, const char* what) {
    // Example: 10.4 s rounds to 10 and gives 160000 samples at 16 kHz. A negative duration is
    // accepted and gives a negative count.
    if (!std::isfinite(seconds)) {
        throw DiarizerError::processingFailed(std::string(what) + " is not a finite duration");
    }
    const double whole = std::round(static_cast<double>(seconds));
    // The limit keeps whole * sampleRate inside the int64 range before the multiplication is done.
    const double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max()) /
                         static_cast<double>(sampleRate);
    if (std::fabs(whole) >= limit) {
        throw DiarizerError::processingFailed(std::string(what) + " is too long");
    }
    return static_cast<std::int64_t>(whole) * sampleRate;
}

}  // namespace

// The speaker manager gets two thresholds derived from clusteringThreshold, 1.2 and 0.8 times it;
// for 0.7 that is 0.84 and 0.56.
DiarizerManager::DiarizerManager(const DiarizerConfig& config)
    : speakerManager(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f,
                     config.minSpeechDuration, config.minEmbeddingUpdateDuration),
      logger_("Diarizer"),
      config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// Null before initialize and after cleanup.
std::shared_ptr<platform::ml::Model> DiarizerManager::segmentationModel() const {
    return models_ ? models_->segmentationModel : nullptr;
}

void DiarizerManager::initialize(const DiarizerModels& models) {
    logger_.info("Initializing diarization system");
    // The extractor holds its own pointer to the embedding model, so it outlives cleanup, which
    // drops only models_.
    embeddingExtractor = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = models;
}

void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) const {
    // Both checks matter: after cleanup the extractor still exists but models_ does not.
    if (!embeddingExtractor || !models_) throw DiarizerError::notInitialized();
    const auto* output = models_->segmentationModel->modelDescription().output("segments");
    if (output == nullptr || !output->multiArrayConstraint ||
        output->multiArrayConstraint->shape.size() < 2) {
        throw DiarizerError::processingFailed(
            "Cannot determine segmentation frame count from model output shape");
    }
    // The mask length is the second dimension of the segmentation output shape, its frame count. A
    // negative dimension yields an empty mask.
    const auto frameCount = output->multiArrayConstraint->shape[1];
    // One all-ones mask weights every frame equally. With the threshold of 10, getEmbeddings
    // returns a zero vector when the mask has fewer than 10 frames.
    const std::vector<std::vector<float>> mask{
        std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(frameCount, 0)), 1.0f)};
    auto embeddings = embeddingExtractor->getEmbeddings(samples, mask, 10.0f);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    // The embedding of the single mask is returned.
    return std::move(embeddings.front());
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples,
                                                              std::int64_t sampleRate,
                                                              double atTime) {
    if (!models_) throw DiarizerError::notInitialized();
    if (sampleRate != supportedSampleRate) {
        // Frame times assume 16 kHz: any other rate would put every segment at the wrong time.
        throw DiarizerError::processingFailed("Sample rate " + std::to_string(sampleRate) +
                                              " Hz is not supported; resample to 16000 Hz");
    }
    if (!std::isfinite(atTime)) throw DiarizerError::processingFailed("Start time is not finite");
    // Durations are rounded to whole seconds first: 10 s chunks with 2 s overlap give chunkSize
    // 160000, overlapSize 32000 and step 128000.
    const std::int64_t chunkSize = samplesFor(config_.chunkDuration, sampleRate, "Chunk duration");
    const std::int64_t overlapSize = samplesFor(config_.chunkOverlap, sampleRate, "Chunk overlap");
    const std::int64_t step = chunkSize - overlapSize;
    // A zero step is refused because the loop would never advance. A negative step (overlap longer
    // than the chunk) passes this check, but the loop below is then skipped and the result is
    // empty.
    if (step == 0) {
        throw DiarizerError::processingFailed(
            "Chunk duration and overlap round to the same whole second; chunks would never "
            "advance");
    }

    // Reused across windows, and processChunk resizes it to the window it is given. It holds at
    // least one element even for a zero chunk size.
    std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 1)), 0.0f);
    const auto count = static_cast<std::int64_t>(samples.size());
    DiarizationResult result;
    double segmentationSum = 0, embeddingSum = 0, assignmentSum = 0;
    if (step > 0) {
        // Example: 25 s of audio (400000 samples) with 10 s chunks and no overlap gives offsets 0,
        // 160000 and 320000. The last chunk is 80000 samples long and is zero-padded in
        // processChunk.
        for (std::int64_t offset = 0; offset < count; offset += step) {
            const std::int64_t length =
                std::max<std::int64_t>(std::min(count - offset, chunkSize), 0);
            // The model segments 10 s at a time: a longer chunk is diarized window by window,
            // so no part of it goes unheard.
            const std::int64_t window = std::min(chunkSize, segmentationInputSamples);
            // from walks through the chunk one window at a time; the do-while runs at least once
            // for each chunk.
            std::int64_t from = 0;
            do {
                // The last part of a chunk may be shorter than the window.
                const std::int64_t part =
                    std::min(length - from, std::max<std::int64_t>(window, 0));
                // Absolute start in seconds is the sample offset divided by the rate, plus atTime.
                // Example: offset 320000 at 16 kHz with atTime 5 gives 25 s.
                const double chunkStart =
                    static_cast<double>(offset + from) / static_cast<double>(sampleRate) + atTime;
                // The window, not the part length, is passed as the size, so each window fills a
                // buffer of the same length.
                auto outcome = processChunk(
                    samples.subspan(static_cast<std::size_t>(offset + from),
                                    static_cast<std::size_t>(std::max<std::int64_t>(part, 0))),
                    *models_->segmentationModel, window, buffer, chunkStart);
                // Segments are appended chunk by chunk. With overlap, speech in the shared stretch
                // is segmented by both chunks.
                for (auto& segment : outcome.segments) {
                    result.segments.push_back(std::move(segment));
                }
                segmentationSum += outcome.segmentationSeconds;
                embeddingSum += outcome.embeddingSeconds;
                assignmentSum += outcome.assignmentSeconds;
                from += window;
            } while (window > 0 && from < length);
            if (offset > count - step) break;  // the next offset would overflow or pass the end
        }
    }
    // postProcessing covers only the span between these two lines.
    const auto postStart = Clock::now();
    const double postProcessing = secondsSince(postStart);

    // Debug mode adds a snapshot of every known speaker's current embedding and the summed stage
    // times. Audio loading is reported as 0 because no loading happens here.
    if (config_.debugMode) {
        std::map<std::string, std::vector<float>> database;
        for (const auto& [id, speaker] : speakerManager.speakerDatabase) {
            database[id] = speaker.currentEmbedding;
        }
        result.speakerDatabase = std::move(database);
        result.timings = PipelineTimings(models_->compilationDuration, 0, segmentationSum,
                                         embeddingSum, assignmentSum, postProcessing);
    }
    return result;
}

// Processes one window. It pads the window into buffer, segments it, builds one embedding per
// local speaker, and calls assignSpeaker on the shared speakerManager for each qualifying speaker.
// It returns timed segments together with the time each stage took.
DiarizerManager::ChunkOutcome DiarizerManager::processChunk(
    std::span<const float> chunk, const platform::ml::Model& segmentationModel,
    std::int64_t chunkSize, std::vector<float>& buffer, double chunkStartSeconds) {
    ChunkOutcome outcome;
    const auto t0 = Clock::now();
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 0));
    // The buffer is reallocated only when the window size changes. It is then zeroed, so a short
    // final part is padded with silence rather than keeping samples from the previous window.
    if (buffer.size() != size) buffer.assign(size, 0.0f);
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    std::copy_n(chunk.begin(), std::min(chunk.size(), size), buffer.begin());

    // The segmentation input length is fixed at segmentationInputSamples whatever the window;
    // getSegments pads or truncates to it.
    const auto segmentation =
        segmentationProcessor.getSegments(buffer, segmentationModel, segmentationInputSamples);
    outcome.segmentationSeconds = secondsSince(t0);
    const auto t1 = Clock::now();
    if (!embeddingExtractor) throw DiarizerError::notInitialized();

    // Only the first batch entry is used.
    const auto& frames = segmentation.segments.front();
    if (frames.empty()) {
        outcome.embeddingSeconds = secondsSince(t1);
        return outcome;
    }
    // Each frame holds one value per local speaker, so the first frame gives the local speaker
    // count.
    const std::size_t speakers = frames.front().size();
    std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames.size(), 0.0f));
    std::vector<float> activity(speakers, 0.0f);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        float sum = 0.0f;
        for (std::size_t s = 0; s < speakers; ++s) sum += frames[f][s];
        // Frames where two or more local speakers are active get weight 0 in the masks, which
        // keeps overlapped speech out of the embeddings, but they still count toward activity.
        // Example: frame {1, 1, 0} adds 1 to the activity of speakers 0 and 1 and nothing to their
        // masks.
        const float weight = sum < 2.0f ? 1.0f : 0.0f;
        for (std::size_t s = 0; s < speakers; ++s) {
            masks[s][f] = weight * frames[f][s];
            activity[s] += frames[f][s];
        }
    }
    const auto embeddings =
        embeddingExtractor->getEmbeddings(buffer, masks, config_.minActiveFramesCount);
    outcome.embeddingSeconds = secondsSince(t1);
    const auto t2 = Clock::now();

    std::vector<std::string> speakerIds(speakers);
    for (std::size_t i = 0; i < speakers && i < embeddings.size(); ++i) {
        // A local speaker is assigned only with strictly more active frames than
        // minActiveFramesCount and a valid embedding. Otherwise its id stays empty and
        // createTimedSegments emits nothing for it.
        if (!(activity[i] > config_.minActiveFramesCount)) continue;
        if (!AudioValidation::validateEmbedding(embeddings[i])) continue;
        // Speech length is active frames times the frame step, overlapped frames included.
        const float speechSeconds = activity[i] * static_cast<float>(frameStepSeconds);
        // If assignSpeaker returns nothing, the id stays empty.
        if (const auto speaker = speakerManager.assignSpeaker(embeddings[i], speechSeconds)) {
            speakerIds[i] = speaker->id();
        }
    }
    outcome.assignmentSeconds = secondsSince(t2);
    outcome.segments = createTimedSegments(frames, embeddings, speakerIds, activity,
                                           chunkStartSeconds, frameStepSeconds);
    return outcome;
}

// Turns each attributed local speaker's runs of active frames into segments of at least
// minSpeechDuration, then orders all segments by start time.
std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const std::vector<std::vector<float>>& frames,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& activity, double chunkStartSeconds, double frameStep) const {
    std::vector<TimedSpeakerSegment> segments;
    if (frames.empty()) return segments;
    const std::size_t speakers = frames.front().size();
    const std::size_t frameCount = frames.size();
    for (std::size_t i = 0; i < speakers; ++i) {
        // Speakers below the activity floor are skipped before any frame is scanned.
        if (i >= activity.size() || activity[i] < config_.minActiveFramesCount) continue;
        const bool attributed =
            i < speakerIds.size() && !speakerIds[i].empty() && i < embeddings.size();
        // A frame counts as active above 0.3, or above the lower 0.15 when another local speaker
        // is above 0.3 in that frame.
        const auto activeAt = [&](std::size_t f) {
            bool otherStrong = false;
            for (std::size_t j = 0; j < speakers; ++j) {
                if (j != i && frames[f][j] > 0.3f) otherStrong = true;
            }
            return otherStrong ? frames[f][i] > 0.15f : frames[f][i] > 0.3f;
        };
        // Runs are half-open frame ranges [start, end). Unattributed speakers are scanned but emit
        // nothing.
        const auto emit = [&](std::size_t start, std::size_t end) {
            if (!attributed) return;
            // Example: chunk start 20 s and a run over frames 5 to 20 give start 20 + 5 *
            // frameStep and end 20 + 20 * frameStep.
            const double startTime = chunkStartSeconds + static_cast<double>(start) * frameStep;
            const double endTime = chunkStartSeconds + static_cast<double>(end) * frameStep;
            if (static_cast<float>(endTime - startTime) < config_.minSpeechDuration) return;
            const auto& embedding = embeddings[i];
            float sumOfSquares = 0.0f;
            for (float v : embedding) sumOfSquares += v * v;
            // Quality multiplies the embedding norm over 10, capped at 1, by the speaker's
            // activity over the whole chunk divided by this run's length. The second factor
            // exceeds 1 when the speaker has other runs. Example: norm 1 and 40 active frames over
            // a 20-frame run give 0.1 * 2 = 0.2.
            const float quality = std::min(std::sqrt(sumOfSquares) / 10.0f, 1.0f) *
                                  (activity[i] / static_cast<float>(end - start));
            segments.emplace_back(speakerIds[i], embedding, static_cast<float>(startTime),
                                  static_cast<float>(endTime), quality);
        };
        bool inRun = false;
        std::size_t runStart = 0;
        for (std::size_t f = 0; f < frameCount; ++f) {
            const bool active = activeAt(f);
            if (active && !inRun) {
                inRun = true;
                runStart = f;
            } else if (!active && inRun) {
                inRun = false;
                emit(runStart, f);
            }
        }
        // A run that reaches the last frame closes at frameCount.
        if (inRun) emit(runStart, frameCount);
    }
    // stable_sort keeps speaker order among segments with the same start time.
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.startTimeSeconds() < b.startTimeSeconds();
    });
    return segments;
}

}  // namespace sonaveil
