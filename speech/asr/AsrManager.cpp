/*
 * Turns samples, a PCM buffer or an audio file into an ASRResult, using models held in one
 * mutex-guarded Loaded record that store replaces whole and snapshot copies out. Buffers and files
 * are resampled to samples first. Input up to one model window goes to transcribeOneWindow;
 * anything longer goes to a ChunkProcessor that is handed this manager. With streaming enabled, a
 * file whose estimated length passes the threshold is read from disk instead of into memory. Only
 * one transcription longer than a window may hold the progress session at a time:
 * claimProgressSession and releaseProgressSession must be paired on both the success and the
 * failure path, which the transcribe overloads do.
 */
#include "sonaveil/asr/AsrManager.hpp"

#include <algorithm>
#include <audiofile/AudioFile.hpp>
#include <cmath>
#include <stdexcept>

#include "foundation/NumberText.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/asr/ChunkProcessor.hpp"
#include "sonaveil/foundation/ASRConstants.hpp"
#include "sonaveil/foundation/AudioSourceFactory.hpp"
#include "sonaveil/foundation/MLArrayCache.hpp"

namespace sonaveil {

using platform::ml::MultiArrayDataType;

namespace {

// The caller's samples, read in place, so a long recording is not copied whole before it is
// cut into chunks. Used only within the call that holds the span.
class BorrowedSampleSource final : public AudioSampleSource {
  public:
    explicit BorrowedSampleSource(std::span<const float> samples) : samples_(samples) {}
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(std::span<float> destination, std::int64_t offset,
                     std::int64_t count) const override {
        // The first index and length come from stretchToCopy, not straight from offset and count.
        const Stretch stretch = stretchToCopy(sampleCount(), destination.size(), offset, count);
        std::copy_n(samples_.begin() + stretch.first, stretch.length, destination.begin());
    }

  private:
    // A non-owning view, so the caller's buffer must outlive every use of this source, including
    // the shared pointer handed to transcribeChunked.
    std::span<const float> samples_;
};

}  // namespace

// Without models the manager stays unavailable until initialize, and every transcribe call throws
// notInitialized.
AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : logger_("ASR"), config_(std::move(config)) {
    // store takes the mutex itself, so no lock is held here.
    if (models) store(std::move(*models));
    // Window-sized input buffers and decoder states are ready before the first transcription,
    // and a progress reader that subscribes early gets a live stream.
    MLArrayCache::shared().prewarm(
        {{{1, ASRConstants::maxModelSamples}, MultiArrayDataType::float32},
         {{1}, MultiArrayDataType::int32},
         {{2, 1, ASRConstants::decoderHiddenSize}, MultiArrayDataType::float32}});
    progressEmitter_.ensureSession();
}

// The handles are read out of models before the lock is taken, so the lock covers only the swap.
// Everything is replaced at once, vocabulary included, and readers see either the old set or the
// new one.
void AsrManager::store(AsrModels models) {
    Loaded next;
    next.preprocessor = models.preprocessor();
    next.encoder = models.encoder();
    next.decoder = models.decoder();
    next.joint = models.joint();
    next.vocabulary = models.sharedVocabulary();
    next.models = std::move(models);
    std::lock_guard lock(mutex_);
    loaded_ = std::move(next);
}

void AsrManager::initialize(AsrModels models) {
    logger_.info("Loading AsrManager with provided models");
    store(std::move(models));
    logger_.info("AsrManager loaded successfully with provided models");
}

// After this isAvailable is false, because decoder, joint and preprocessor are null. A later
// convertTokensToText still finds the kept vocabulary.
void AsrManager::cleanup() {
    {
        std::lock_guard lock(mutex_);
        // The vocabulary stays with the manager.
        loaded_ = Loaded{.vocabulary = loaded_.vocabulary};
    }
    // This runs outside the lock and empties the process-wide cache, not just this manager's
    // arrays.
    clearSharedArrayCache();
    logger_.info("AsrManager resources cleaned up");
}

void AsrManager::clearSharedArrayCache() { MLArrayCache::shared().clear(); }

// A copy is returned so that models can run without the lock; a concurrent store or cleanup does
// not change what a running window uses.
AsrManager::Loaded AsrManager::snapshot() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

std::shared_ptr<const AsrManager::Vocabulary> AsrManager::vocabularySnapshot() const {
    std::lock_guard lock(mutex_);
    return loaded_.vocabulary;
}

// Decoder, joint and preprocessor are always required. A separate encoder is required only when
// models are recorded and their version has no fused encoder. So tdtCtc110m with a null encoder is
// available, v3 with a null encoder is not, and with no models recorded the three handles are
// enough.
bool AsrManager::isAvailable(const Loaded& loaded) {
    if (!loaded.decoder || !loaded.joint || !loaded.preprocessor) return false;
    if (!loaded.models || hasFusedEncoder(loaded.models->version())) return true;
    return loaded.encoder != nullptr;
}

bool AsrManager::isAvailable() const { return isAvailable(snapshot()); }

int AsrManager::decoderLayerCount() const {
    std::lock_guard lock(mutex_);
    // Two is returned when no models are stored.
    return loaded_.models ? decoderLayers(loaded_.models->version()) : 2;
}

std::optional<AsrModels> AsrManager::asrModels() const {
    std::lock_guard lock(mutex_);
    return loaded_.models;
}

std::shared_ptr<ProgressStream> AsrManager::transcriptionProgressStream() {
    return progressEmitter_.ensureSession();
}

// The test and set happen under one lock, so of two long transcriptions running at once, one gets
// true and the other runs without a progress handler.
bool AsrManager::claimProgressSession() {
    {
        std::lock_guard lock(mutex_);
        if (progressClaimed_) return false;
        progressClaimed_ = true;
    }
    progressEmitter_.ensureSession();
    return true;
}

// The session is finished or failed before the flag is cleared, so a new claim cannot start until
// the old session has ended.
void AsrManager::releaseProgressSession(std::exception_ptr error) {
    if (error) {
        progressEmitter_.failSession(std::move(error));
    } else {
        progressEmitter_.finishSession();
    }
    std::lock_guard lock(mutex_);
    progressClaimed_ = false;
}

AsrManager::ProgressHandler AsrManager::progressHandler() {
    // The handler captures this, so it must not be called after the manager is destroyed.
    return [this](double progress) { progressEmitter_.report(progress); };
}

ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const std::stop_token& stop) {
    const bool isLong = samples.size() > static_cast<std::size_t>(ASRConstants::maxModelSamples);
    // Only input longer than one model window claims the session, and a claim that fails still
    // transcribes, just without progress reports.
    const bool ownsProgress = isLong && claimProgressSession();
    try {
        ASRResult result =
            transcribeWithState(samples, decoderState, language,
                                ownsProgress ? progressHandler() : ProgressHandler{}, stop);
        if (ownsProgress) releaseProgressSession(nullptr);
        return result;
    } catch (...) {
        // The session is failed with the same exception that is then rethrown to the caller.
        if (ownsProgress) releaseProgressSession(std::current_exception());
        throw;
    }
}

// decoderState is used only on the one-window path; the chunked path does not receive it.
ASRResult AsrManager::transcribeWithState(std::span<const float> samples,
                                          TdtDecoderState& decoderState,
                                          std::optional<Language> language,
                                          const ProgressHandler& progress,
                                          const std::stop_token& stop) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto n = static_cast<std::int64_t>(samples.size());
    // Input shorter than the minimum for the configured sample rate is rejected before any model
    // runs.
    if (n < ASRConstants::minimumSamples(config_.sampleRate())) throw ASRError::invalidAudioData();
    const auto start = Clock::now();
    if (n > ASRConstants::maxModelSamples) {
        return transcribeChunked(std::make_shared<const BorrowedSampleSource>(samples), n, start,
                                 progress, language, stop);
    }
    return transcribeOneWindow(samples, decoderState, language, start, stop);
}

ASRResult AsrManager::transcribe(const AudioConverter::PcmBuffer& buffer,
                                 TdtDecoderState& decoderState, std::optional<Language> language,
                                 const std::stop_token& stop) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(samples, decoderState, language, stop);
}

// The streaming check reads only the header. For example, a configured 16000 Hz, a file at 48000
// Hz and a length of 480000 give ceil(16000 / 48000 * 480000) = 160000 samples, which is compared
// against streamingThreshold.
ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const std::stop_token& stop) {
    if (config_.streamingEnabled()) {
        std::int64_t estimate = 0;
        {
            // The file object is destroyed at the end of this block, before the disk-backed path
            // opens the same path.
            const auto file = platform::audiofile::AudioFile::openForReading(url);
            const double rate = file.processingFormat().sampleRate();
            // The negated comparison also rejects NaN, so zero, negative, NaN and infinite rates
            // all throw.
            if (!(rate > 0.0) || !std::isfinite(rate)) {
                // The length at our rate cannot be estimated from a file without a rate.
                throw ASRError::fileAccessFailed(url, std::make_exception_ptr(std::runtime_error(
                                                          "the file reports a sample rate of " +
                                                          detail::fixed(rate, 6) + " Hz")));
            }
            estimate =
                static_cast<std::int64_t>(std::ceil(static_cast<double>(config_.sampleRate()) /
                                                    rate * static_cast<double>(file.length())));
        }
        if (estimate > config_.streamingThreshold())
            return transcribeDiskBacked(url, language, stop);
    }
    const std::vector<float> samples = audioConverter_.resampleAudioFile(url);
    return transcribe(samples, decoderState, language, stop);
}

// cleanup runs on every exit after the source exists: input too short, success and failure.
// Progress is claimed only when the source is longer than one window.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url,
                                           std::optional<Language> language,
                                           const std::stop_token& stop) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto start = Clock::now();
    auto made = AudioSourceFactory().makeDiskBackedSource(url, config_.sampleRate());
    auto source = std::make_shared<const DiskBackedAudioSampleSource>(std::move(made.source));
    const std::int64_t n = source->sampleCount();
    if (n < ASRConstants::minimumSamples(config_.sampleRate())) {
        source->cleanup();
        throw ASRError::invalidAudioData();
    }
    const bool ownsProgress = n > ASRConstants::maxModelSamples && claimProgressSession();
    try {
        ASRResult result = transcribeChunked(
            source, n, start, ownsProgress ? progressHandler() : ProgressHandler{}, language, stop);
        source->cleanup();
        if (ownsProgress) releaseProgressSession(nullptr);
        return result;
    } catch (...) {
        source->cleanup();
        if (ownsProgress) releaseProgressSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribeChunked(std::shared_ptr<const AudioSampleSource> source,
                                        std::int64_t totalSamples, Clock::time_point start,
                                        const ProgressHandler& progress,
                                        std::optional<Language> language,
                                        const std::stop_token& stop) {
    // No lock of this manager is held here: it is also the chunk processor's first worker.
    const ChunkProcessor processor(std::move(source), totalSamples, AppLogger("ChunkProcessor"),
                                   2.0, 1280, 0);
    return processor.process(*this, start, progress, language, stop);
}

}  // namespace sonaveil
