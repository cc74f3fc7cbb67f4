/*
 * Runs a streaming speech recogniser with end-of-utterance (EOU) detection. Audio is resampled
 * into audioBuffer_ and cut into windows of chunkSamples that advance by shiftSamples. Each window
 * becomes mel features, which go with the carried encoder caches through the encoder; an RNN-T
 * decoder then turns the encoder output into token ids, which accumulate with their timestamps.
 * Models load from a folder, downloaded when absent, and are installed as a whole set with a
 * tokenizer and fresh caches. processMutex_ serialises model runs and set changes, stateMutex_
 * guards results, callbacks and settings, and bufferMutex_ guards only the audio buffer, so audio
 * can be appended while a window runs; where locks nest, processMutex_ is the outer one.
 */
#include "sonaveil/streaming/StreamingEouAsrManager.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/streaming/EncoderCacheManager.hpp"
#include "streaming/StreamingModelOutputs.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Sample rate used to turn sample counts into milliseconds and seconds into sample counts.
constexpr int kSampleRate = 16000;
// Upper bound for appendSilence of one day, which is about 1.4 billion samples at 16000 per
// second.
constexpr double kMaxSilenceSeconds = 24.0 * 3600.0;
// Shapes of the initial channel and time caches; nextCache later rejects encoder outputs whose
// shapes differ from these.
const platform::ml::Shape kChannelShape{17, 1, 70, 512};
const platform::ml::Shape kTimeShape{17, 1, 512, 8};

// Chooses the model repository for the chunk size; ms160 and any unlisted value get the 160 ms
// repository.
Repo repoFor(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms320:
            return Repo::parakeetEou320;
        case StreamingChunkSize::ms1280:
            return Repo::parakeetEou1280;
        case StreamingChunkSize::ms160:
            break;
    }
    return Repo::parakeetEou160;
}

}  // namespace

// No models are loaded here, so processing throws notInitialized until a loadModels call installs
// a set.
StreamingEouAsrManager::StreamingEouAsrManager(platform::ml::ModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, int eouDebounceMs,
                                               bool debugFeatures)
    : chunkSize_(chunkSize),
      constants_(constants(chunkSize)),
      debugFeatures_(debugFeatures),
      melProcessor_(16000, 128, 512, 160, 400, 1, 0.97f, 5.9604645e-8f,
                    AudioMelSpectrogram::LogFloorMode::additive, false),
      eouDebounceMs_(eouDebounceMs),
      configuration_(configuration) {
    logger_.info("Initialized with chunk size: " + std::to_string(constants_.windowMs) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(constants_.windowMs) + "ms)";
}

fs::path StreamingEouAsrManager::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming";
}

void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingEouAsrManager::loadModels(
    const std::optional<fs::path>& baseFolder,
    const std::optional<platform::ml::ModelConfiguration>& configuration,
    const DownloadUtils::ProgressHandler& progressHandler) {
    // A given configuration replaces the stored one, so it also applies to later loads.
    if (configuration) setConfiguration(*configuration);
    const fs::path base = baseFolder ? *baseFolder : defaultModelsDirectory();
    const Repo repo = repoFor(chunkSize_);
    const fs::path folder = base / folderName(repo);
    // The folder counts as cached only when every required file exists; a single missing file
    // makes the whole repository download again.
    bool cached = true;
    for (const std::string& name : ModelNames::ParakeetEOU::requiredModels()) {
        if (!fs::exists(folder / name)) cached = false;
    }
    if (cached) {
        logger_.info("Using cached Parakeet EOU models at " + folder.string());
    } else {
        logger_.info("Downloading Parakeet EOU models to " + base.string() + "...");
        DownloadUtils::downloadRepo(repo, base, std::nullopt, {}, progressHandler);
    }
    // The download goes into base, and the load then expects the files under base /
    // folderName(repo).
    loadModels(folder);
}

void StreamingEouAsrManager::loadModels(const fs::path& folder) {
    logger_.info("Loading CoreML models from " + folder.string() + "...");
    const platform::ml::ModelConfiguration config = configuration();
    // Everything is built aside and installed together, so a failure leaves the old set.
    Models models;
    models.streamingEncoder = platform::ml::Model::load(
        folder / std::string(ModelNames::ParakeetEOU::encoderFile), config);
    models.decoder = platform::ml::Model::load(
        folder / std::string(ModelNames::ParakeetEOU::decoderFile), config);
    models.joint =
        platform::ml::Model::load(folder / std::string(ModelNames::ParakeetEOU::jointFile), config);
    Tokenizer tokenizer(folder / std::string(ModelNames::ParakeetEOU::vocabularyFile));
    install(std::move(models), std::move(tokenizer));
}

void StreamingEouAsrManager::loadModels(Models models, Tokenizer tokenizer) {
    // Only the three models are checked; the tokenizer is taken as given.
    if (!models.streamingEncoder || !models.decoder || !models.joint) {
        throw ASRError::processingFailed("Incomplete Parakeet EOU model set");
    }
    install(std::move(models), std::move(tokenizer));
}

void StreamingEouAsrManager::install(Models models, Tokenizer tokenizer) {
    // The decoder and caches are built before any lock is taken, so a throw here leaves the
    // installed set untouched.
    auto decoder = std::make_unique<RnntDecoder>(models.decoder, models.joint);
    Caches caches = makeCaches();
    // Holding processMutex_ keeps a running window from seeing a half-swapped set. Accumulated
    // tokens and counters are not cleared here; reset does that.
    std::lock_guard process(processMutex_);
    {
        std::lock_guard state(stateMutex_);
        models_ = std::move(models);
        rnntDecoder_ = std::move(decoder);
        tokenizer_ = std::move(tokenizer);
        caches_ = std::move(caches);
    }
    {
        std::lock_guard buffer(bufferMutex_);
        audioBuffer_.clear();
    }
    logger_.info("Models loaded successfully.");
}

// The zero pre-cache has 128 rows, as many as the mel rows in audio_signal.
StreamingEouAsrManager::Caches StreamingEouAsrManager::makeCaches() const {
    MultiArray pre = EncoderCacheManager::createZeroArray({1, 128, constants_.preCacheFrames},
                                                          MultiArrayDataType::float32);
    auto [channel, time, length] =
        EncoderCacheManager::createInitialCaches(kChannelShape, kTimeShape, {1});
    return {std::move(pre), std::move(channel), std::move(time), std::move(length)};
}

void StreamingEouAsrManager::resetCaches() {
    Caches caches = makeCaches();
    std::lock_guard state(stateMutex_);
    caches_ = std::move(caches);
}

void StreamingEouAsrManager::appendAudio(const platform::audiofile::PcmBuffer& buffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    appendSamples(samples);
}

void StreamingEouAsrManager::appendSamples(std::span<const float> samples) {
    std::lock_guard lock(bufferMutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingEouAsrManager::appendSilence(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > kMaxSilenceSeconds) {
        throw std::invalid_argument("Silence duration must be between 0 and 86400 seconds");
    }
    // Truncates: 0.5 s gives 8000 zero samples, and 0.00001 s gives none.
    const auto count = static_cast<std::size_t>(seconds * kSampleRate);
    std::lock_guard lock(bufferMutex_);
    audioBuffer_.resize(audioBuffer_.size() + count, 0.0f);
}

// Always returns an empty string; text comes through the callbacks or getPartialTranscript.
std::string StreamingEouAsrManager::processAudio(const platform::audiofile::PcmBuffer& buffer) {
    appendAudio(buffer);
    processBufferedAudio();
    return {};
}

void StreamingEouAsrManager::processBufferedAudio() {
    std::lock_guard process(processMutex_);
    runWindowLoop();
}

// Caller must hold processMutex_. Copies one window under bufferMutex_ and processes it with that
// lock released; for example, chunk 4 and shift 2 over 10 buffered samples run windows at offsets
// 0, 2, 4 and 6 and leave 2 samples.
void StreamingEouAsrManager::runWindowLoop() {
    const auto chunk = static_cast<std::size_t>(constants_.chunkSamples);
    const auto shift = static_cast<std::size_t>(constants_.shiftSamples);
    std::vector<float> window(chunk);
    for (;;) {
        {
            std::lock_guard lock(bufferMutex_);
            if (audioBuffer_.size() < chunk) return;
            std::copy_n(audioBuffer_.begin(), chunk, window.begin());
        }
        // A throw here skips the erase below, so the same window is offered again on the next
        // call.
        processChunkLocked(window);
        std::lock_guard lock(bufferMutex_);
        // The min keeps the erase inside the buffer when shift exceeds what is stored.
        audioBuffer_.erase(audioBuffer_.begin(),
                           audioBuffer_.begin() +
                               static_cast<std::ptrdiff_t>(std::min(audioBuffer_.size(), shift)));
    }
}

// Returns the whole accumulated transcript and clears the tokens, timestamps and EOU marks.
// processedChunks_, eouDetected_ and the caches are left as they are.
std::string StreamingEouAsrManager::finish() {
    std::lock_guard process(processMutex_);
    const auto chunk = static_cast<std::size_t>(constants_.chunkSamples);
    bool loaded;
    {
        std::lock_guard state(stateMutex_);
        loaded = models_.streamingEncoder != nullptr;
    }
    std::vector<float> tail;
    {
        std::lock_guard lock(bufferMutex_);
        tail = audioBuffer_;
    }
    // Whole windows first, then whatever is left as one zero-padded window.
    if (!tail.empty() && loaded) runWindowLoop();
    {
        std::lock_guard lock(bufferMutex_);
        tail = audioBuffer_;
    }
    if (!tail.empty()) {
        // After the loop the tail is shorter than a window, so it is padded up to one window: with
        // chunk 4, a 3-sample tail gets one zero.
        tail.resize(std::max(tail.size(), chunk), 0.0f);
        processChunkLocked(std::span<const float>(tail.data(), chunk));
        std::lock_guard lock(bufferMutex_);
        // The buffer is cleared only after the tail window succeeded; a throw leaves the tail
        // buffered.
        audioBuffer_.clear();
    }
    std::lock_guard state(stateMutex_);
    // Without a tokenizer, nothing accumulated is cleared.
    if (!tokenizer_) return {};
    std::string text = tokenizer_->decode(accumulatedTokenIds_);
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    return text;
}

void StreamingEouAsrManager::reset() {
    std::lock_guard process(processMutex_);
    resetLocked();
}

// Caller must hold processMutex_. Clears buffered audio, results, counters and EOU state, and
// resets the decoder.
void StreamingEouAsrManager::resetLocked() {
    {
        std::lock_guard lock(bufferMutex_);
        audioBuffer_.clear();
    }
    std::optional<Caches> caches;
    try {
        caches = makeCaches();
    } catch (const std::exception&) {
        // A fresh cache that cannot be made leaves the old one; the next load makes it again.
    }
    std::lock_guard state(stateMutex_);
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    processedChunks_ = 0;
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    totalSamplesProcessed_ = 0;
    // Caches are replaced only while models are loaded, so a reset before loading leaves caches_
    // as it was.
    if (caches && models_.streamingEncoder) caches_ = std::move(caches);
    if (rnntDecoder_) rnntDecoder_->reset();
}

// After the reset, drops the whole model set; isLoaded turns false. Configuration and callbacks
// are kept.
void StreamingEouAsrManager::cleanup() {
    std::lock_guard process(processMutex_);
    resetLocked();
    {
        std::lock_guard state(stateMutex_);
        models_ = {};
        rnntDecoder_.reset();
        tokenizer_.reset();
        caches_.reset();
    }
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

void StreamingEouAsrManager::setPartialCallback(TextCallback callback) {
    std::lock_guard state(stateMutex_);
    partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setEouCallback(TextCallback callback) {
    std::lock_guard state(stateMutex_);
    eouCallback_ = std::move(callback);
}

// Decodes every token accumulated since the last finish, reset or cleanup.
std::string StreamingEouAsrManager::getPartialTranscript() const {
    std::lock_guard state(stateMutex_);
    if (!tokenizer_) return {};
    return tokenizer_->decode(accumulatedTokenIds_);
}

std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    std::lock_guard state(stateMutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    std::lock_guard state(stateMutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    std::lock_guard state(stateMutex_);
    return accumulatedEouTimestampsMs_;
}

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard state(stateMutex_);
    return eouDetected_;
}

int StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard state(stateMutex_);
    return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(int ms) {
    std::lock_guard state(stateMutex_);
    eouDebounceMs_ = ms;
}

platform::ml::ModelConfiguration StreamingEouAsrManager::configuration() const {
    std::lock_guard state(stateMutex_);
    return configuration_;
}

void StreamingEouAsrManager::setConfiguration(platform::ml::ModelConfiguration configuration) {
    std::lock_guard state(stateMutex_);
    configuration_ = configuration;
}

std::size_t StreamingEouAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(bufferMutex_);
    return audioBuffer_.size();
}

int StreamingEouAsrManager::processedChunks() const {
    std::lock_guard state(stateMutex_);
    return processedChunks_;
}

bool StreamingEouAsrManager::isLoaded() const {
    std::lock_guard state(stateMutex_);
    return models_.streamingEncoder != nullptr;
}

StreamingEouAsrManager::Mel StreamingEouAsrManager::computeMel(std::span<const float> window) {
    auto flat = melProcessor_.computeFlat(window);
    return {std::move(flat.mel), static_cast<int>(flat.frameCount),
            static_cast<int>(flat.paddedFrameCount)};
}

// Public entry that takes processMutex_; code already holding it calls processChunkLocked.
void StreamingEouAsrManager::processChunk(std::span<const float> window) {
    std::lock_guard process(processMutex_);
    processChunkLocked(window);
}

void StreamingEouAsrManager::processChunkLocked(std::span<const float> window) {
    // Only processing calls (under processMutex_) change the models, caches and decoder, so
    // they are read here without the state lock.
    if (!models_.streamingEncoder || !caches_ || !rnntDecoder_) throw ASRError::notInitialized();
    const Caches& caches = *caches_;

    Mel mel = computeMel(window);
    // The copy assumes mel.values holds exactly 128 × timeFrames floats.
    MultiArray audioSignal({1, 128, mel.timeFrames}, MultiArrayDataType::float32);
    std::copy(mel.values.begin(), mel.values.end(), audioSignal.dataAs<float>());
    MultiArray audioLength({1}, MultiArrayDataType::int32);
    audioLength.setValue(0, mel.validFrames);

    const auto output = models_.streamingEncoder->prediction(DictionaryFeatureProvider({
        {"audio_signal", audioSignal},
        {"audio_length", audioLength},
        {"pre_cache", caches.preCache},
        {"cache_last_channel", caches.channel},
        {"cache_last_time", caches.time},
        {"cache_last_channel_len", caches.length},
    }));
    // Each returned cache replaces its entry in a copy, and a missing output keeps the old value.
    // A mismatch throws before anything is committed.
    Caches next = caches;
    if (auto v = streaming::nextCache(*output, "new_pre_cache", caches.preCache))
        next.preCache = *v;
    if (auto v = streaming::nextCache(*output, "new_cache_last_channel", caches.channel))
        next.channel = *v;
    if (auto v = streaming::nextCache(*output, "new_cache_last_time", caches.time)) next.time = *v;
    if (auto v = streaming::nextCache(*output, "new_cache_last_channel_len", caches.length))
        next.length = *v;

    const auto encoded = streaming::findArray(*output, "encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");
    streaming::requireFloatArray(*encoded, "encoded_output", 3);

    // The decoder commits its own state only when the whole window decodes.
    const RnntDecoder::DecodeResult result =
        rnntDecoder_->decode(*encoded, 0, constants_.encoderFrames);

    TextCallback partial;
    TextCallback eou;
    std::string text;
    {
        std::lock_guard state(stateMutex_);
        // Caches and results are committed only after encoding and decoding succeeded, so an
        // earlier throw leaves caches_ and the accumulators untouched.
        caches_ = std::move(next);
        if (debugFeatures_) {
            debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.values.begin(),
                                       mel.values.end());
        }
        const bool hasTokens = !result.tokenIds.empty();
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(),
                                    result.tokenIds.end());
        if (tokenizer_ && hasTokens) {
            for (const int id : result.tokenIds) {
                const auto piece = tokenizer_->token(id);
                // An id without a token string is recorded as a marker, so id 42 gives "<id:42>".
                accumulatedRawTokenStrings_.push_back(piece ? *piece
                                                            : "<id:" + std::to_string(id) + ">");
            }
        }
        if (hasTokens) {
            // Milliseconds per encoder frame, rounded: a shift of 3200 samples over 4 frames gives
            // 3200 × 1000 / (4 × 16000) = 50 ms.
            const float msPerFrameF = static_cast<float>(constants_.shiftSamples) * 1000.0f /
                                      static_cast<float>(constants_.encoderFrames * kSampleRate);
            const auto msPerFrame = static_cast<std::int64_t>(std::round(msPerFrameF));
            for (const int frame : result.tokenFrames) {
                // A token's stream frame is processedChunks_ × encoderFrames + frame: in window 3
                // with 4 frames per window, frame 1 gives 13 × 50 = 650 ms.
                accumulatedTokenTimestampsMs_.push_back(
                    (static_cast<std::int64_t>(processedChunks_) * constants_.encoderFrames +
                     frame) *
                    msPerFrame);
            }
        }
        if (partialCallback_ && tokenizer_ && hasTokens) {
            partial = partialCallback_;
            text = tokenizer_->decode(accumulatedTokenIds_);
        }
        // The clock advances by one shift per window, as runWindowLoop erases only a shift of new
        // audio each time.
        totalSamplesProcessed_ += constants_.shiftSamples;

        // Debounce: a window with tokens cancels a pending candidate, and the first token-free EOU
        // window starts the timer. With debounce 300 ms and a shift of 1600 samples, a candidate
        // at sample 16000 is confirmed at 20800. eouDetected_ then stays true until reset, so
        // later EOUs are not recorded.
        if (result.eouDetected) {
            if (hasTokens) {
                eouFirstDetectedAt_.reset();
            } else if (!eouFirstDetectedAt_) {
                eouFirstDetectedAt_ = totalSamplesProcessed_;
                logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) +
                              ", starting debounce timer");
            }
            if (eouFirstDetectedAt_) {
                const std::int64_t elapsed =
                    (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / kSampleRate;
                if (elapsed >= eouDebounceMs_ && !eouDetected_) {
                    eouDetected_ = true;
                    logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) +
                                 " after " + std::to_string(elapsed) + "ms silence");
                    accumulatedEouTimestampsMs_.push_back(totalSamplesProcessed_ * 1000 /
                                                          kSampleRate);
                    if (eouCallback_ && tokenizer_) {
                        eou = eouCallback_;
                        // Reuses the text already decoded for the partial callback when there is
                        // one.
                        if (text.empty()) text = tokenizer_->decode(accumulatedTokenIds_);
                    }
                }
            }
        } else {
            // A window without EOU cancels any pending candidate.
            eouFirstDetectedAt_.reset();
        }
        // Incremented last, so the first window's timestamps use chunk index 0.
        ++processedChunks_;
    }
    // Outside the state lock: a callback may read the recogniser.
    if (partial) partial(text);
    if (eou) eou(text);
}

void StreamingEouAsrManager::dumpDebugFeatures(const fs::path& file) const {
    std::vector<float> features;
    {
        std::lock_guard state(stateMutex_);
        features = debugFeatureBuffer_;
    }
    // The buffer fills only when debugFeatures_ was set at construction; otherwise the file holds
    // an empty list and a count of 0.
    nlohmann::json json = {{"mel_features", features}, {"count", features.size()}};
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot write " + file.string());
    out << json.dump(2);
    // Checked again after writing, so a failed write also throws.
    if (!out) throw std::runtime_error("Cannot write " + file.string());
    logger_.info("Dumped " + std::to_string(features.size()) + " features to " + file.string());
}

}  // namespace sonaveil
