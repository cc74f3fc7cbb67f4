/*
 * Runs streaming recognition over overlapping audio windows on one background thread. Callers
 * queue buffers with streamAudio(). run() takes them from input_, and append() converts them into
 * buffer_. processNextWindow() decodes each ready window, trims tokens that repeat the history,
 * may rescore confirmed text against a custom vocabulary, and publishes an update. processMutex_
 * guards the window buffer, decoder state and token history. stateMutex_ guards the transcripts,
 * models handle, boosting and update stream. taskMutex_ guards the thread, stop source and stored
 * error. Models must be initialized before start(), and finish() drains the rest and returns the
 * final text.
 */
#include "sonaveil/streaming/SlidingWindowAsrManager.hpp"

#include <algorithm>
#include <cctype>

#include "foundation/NumberText.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/foundation/ASRConstants.hpp"
#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/foundation/StringUtils.hpp"

namespace sonaveil {

namespace {

constexpr double kSampleRate = 16000.0;
// The model input size: the one-pass decode zero-pads any shorter window up to it.
constexpr int kWindowSamples = ASRConstants::maxModelSamples;
// Passed as the overlap to removeDuplicateTokenSequence when a window's tokens are trimmed against
// the history.
constexpr int kSeamOverlap = 12;
// Passed as the time margin to ctcTokenRescore.
constexpr double kRescoreMarginSeconds = 0.5;

// Shortest round-trip form, with ".0" on whole numbers ("15.0", "0.85").
template <typename T>
std::string decimal(T value) {
    return detail::shortestText(value);
}

using detail::fixed;

// Joins with single spaces and skips empty entries: {"a", "", "b"} gives "a b".
std::string joinNonEmpty(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) {
        if (text.empty()) continue;
        if (!out.empty()) out += ' ';
        out += text;
    }
    return out;
}

// An empty string counts as blank, since all_of over no characters is true.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char ch) { return std::isspace(ch) != 0; });
}

// Whether the loaded preprocessor takes `count` samples in one pass.
bool preprocessorAccepts(const AsrManager& asr, std::int64_t count) {
    const auto models = asr.asrModels();
    if (!models || !models->preprocessor()) return true;
    for (const auto& input : models->preprocessor()->modelDescription().inputDescriptions) {
        if (input.name == "audio_signal" && input.multiArrayConstraint) {
            return input.multiArrayConstraint->allows({1, count});
        }
    }
    return true;
}

}  // namespace

// validate() runs inside config_'s initializer through the comma operator, so an invalid config
// throws before the manager is built and before anything is logged.
SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : config_((config.validate(), std::move(config))),
      buffer_(config_),
      transcripts_(config_.minContextForConfirmation, config_.confirmationThreshold) {
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" +
                 decimal(config_.chunkSeconds) + "s left=" + decimal(config_.leftContextSeconds) +
                 "s right=" + decimal(config_.rightContextSeconds) + "s");
}

// Ending the input lets a waiting next() return, and the stop request ends the window loops; the
// join then waits for the thread. The stop is requested under taskMutex_ because start() replaces
// stopSource_ under that lock.
SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    input_.finish();
    {
        std::lock_guard lock(taskMutex_);
        stopSource_.request_stop();
    }
    joinRecognizer();
}

// Downloads the v3 int8 models into directory and loads them with the same progress handler, then
// passes them to initialize().
void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& directory,
                                         const DownloadUtils::ProgressHandler& progressHandler) {
    logger_.info("Loading ASR models...");
    const auto folder = AsrModels::download(directory, false, AsrModelVersion::v3,
                                            ParakeetEncoderPrecision::int8, progressHandler);
    initialize(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3,
                               ParakeetEncoderPrecision::int8, progressHandler));
}

void SlidingWindowAsrManager::initialize(AsrModels models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    auto asr = std::make_shared<AsrManager>(config_.asrConfig());
    {
        std::lock_guard lock(stateMutex_);
        asrManager_ = asr;
    }
    asr->initialize(std::move(models));
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

std::shared_ptr<AsrManager> SlidingWindowAsrManager::asrManager() const {
    std::lock_guard lock(stateMutex_);
    return asrManager_;
}

// Throws notInitialized without models and streamAlreadyExists while a recognizer runs. Only the
// decoder state and token history are cleared here. Buffered audio, window texts, transcripts and
// the chunk count carry over unless reset() is called.
void SlidingWindowAsrManager::start(AudioSource source) {
    const auto asr = asrManager();
    if (!asr) throw ASRError::notInitialized();
    {
        // The input has one reader: a second thread would split the stream between two.
        std::lock_guard lock(taskMutex_);
        if (recognizerRunning_) throw SlidingWindowAsrError::streamAlreadyExists(source);
        // Claimed before anything else changes; any later failure clears it again in the catch
        // below.
        recognizerRunning_ = true;
    }
    try {
        logger_.info("Starting sliding-window ASR engine for source: " +
                     std::string(caseName(source)) + "...");
        {
            std::lock_guard lock(stateMutex_);
            audioSource_ = source;
        }
        {
            std::lock_guard lock(processMutex_);
            // A fresh state sized from decoderLayerCount(), so the new stream does not continue
            // the last stream's decoding.
            decoderState_ = TdtDecoderState(asr->decoderLayerCount());
            accumulatedTokens_.clear();
        }
        joinRecognizer();  // a finished thread of an earlier start
        std::lock_guard lock(taskMutex_);
        recognizerError_ = nullptr;
        // The stored error is cleared before the thread starts, so finish() never reports an error
        // from an earlier run.
        recognizer_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
        stopSource_ = recognizer_.get_stop_source();
    } catch (...) {
        recognizerRunning_ = false;
        throw;
    }
    logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(const PcmBuffer& buffer) { input_.send(buffer); }

void SlidingWindowAsrManager::streamAudio(PcmBuffer&& buffer) { input_.send(std::move(buffer)); }

// Only the newest stream receives updates. updates_ holds it weakly, so once the caller drops it,
// processWindow() finds nothing to send to.
std::shared_ptr<SlidingWindowAsrManager::UpdateStream>
SlidingWindowAsrManager::transcriptionUpdates() {
    auto stream = std::make_shared<UpdateStream>();
    std::shared_ptr<UpdateStream> previous;
    {
        std::lock_guard lock(stateMutex_);
        previous = updates_.lock();
        updates_ = stream;
    }
    // Its reader returns instead of waiting for updates that now go elsewhere.
    if (previous) previous->finish();
    return stream;
}

void SlidingWindowAsrManager::endUpdates() {
    std::shared_ptr<UpdateStream> current;
    {
        std::lock_guard lock(stateMutex_);
        current = updates_.lock();
    }
    if (current) current->finish();
}

// joinMutex_ serialises joiners such as finish() and the destructor. The thread is moved out under
// taskMutex_ and joined after that lock is released, because run() locks taskMutex_ to store an
// error and could otherwise never finish.
void SlidingWindowAsrManager::joinRecognizer() {
    std::lock_guard join(joinMutex_);
    std::jthread thread;
    {
        std::lock_guard lock(taskMutex_);
        thread = std::move(recognizer_);
    }
    if (thread.joinable()) thread.join();
}

// Ending the input makes run() drain the remaining audio. After the join, a stored error is
// logged, the update stream is ended and the error is rethrown; otherwise the final text is
// returned.
std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    input_.finish();
    joinRecognizer();
    std::exception_ptr error;
    {
        std::lock_guard lock(taskMutex_);
        error = recognizerError_;
    }
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            logger_.error(std::string("Recognition task failed: ") + e.what());
        } catch (...) {
            logger_.error("Recognition task failed: unknown error");
        }
        endUpdates();
        std::rethrow_exception(error);
    }
    const std::string text = finalText();
    // Nothing more will be published for this stream.
    endUpdates();
    logger_.info("Final transcription: " +
                 std::to_string(StringUtils::graphemeClusters(text).size()) + " characters");
    return text;
}

// Picks from three sources, in order. With boosting, it joins the per-window texts, rescoring
// included. Otherwise it decodes the whole token history at once. With no tokens or no models, it
// returns the transcripts' joined text. As in processWindow(), the processing lock is taken before
// the state lock.
std::string SlidingWindowAsrManager::finalText() {
    std::lock_guard process(processMutex_);
    const auto asr = asrManager();
    bool boosted = false;
    std::string joined;
    {
        std::lock_guard lock(stateMutex_);
        boosted = boosting_ != nullptr;
        joined = transcripts_.joined();
    }
    // Every window in order, so a volatile window that a later volatile window replaced in the
    // running texts still counts.
    if (boosted) return joinNonEmpty(windowTexts_);
    if (!accumulatedTokens_.empty() && asr) return asr->convertTokensToText(accumulatedTokens_);
    return joined;
}

// Leaves the recognizer thread, the update stream and the audio source alone. With models present,
// the decoder state is rebuilt; if that fails it becomes empty and windows are skipped.
void SlidingWindowAsrManager::reset() {
    // Waits for a window in flight, so it neither reaches the fresh state nor skips audio.
    std::lock_guard process(processMutex_);
    buffer_.reset();
    accumulatedTokens_.clear();
    windowTexts_.clear();
    processedChunks_ = 0;
    if (const auto asr = asrManager()) decoderState_ = freshDecoderState(*asr);
    AudioSource source;
    {
        std::lock_guard lock(stateMutex_);
        transcripts_.reset();
        source = audioSource_;
    }
    logger_.info("SlidingWindowAsrManager reset for source: " + std::string(caseName(source)));
}

// Neither joins the thread nor releases the models. The stop request makes run() leave its loops,
// and the update stream is ended at once.
void SlidingWindowAsrManager::cancel() {
    input_.finish();
    {
        std::lock_guard lock(taskMutex_);
        stopSource_.request_stop();
    }
    endUpdates();
    logger_.info("SlidingWindowAsrManager cancelled");
}

// After cancel(), the models handle is taken out under stateMutex_ before its cleanup. A window
// still in flight then finds asrManager() empty and publishes nothing.
void SlidingWindowAsrManager::cleanup() {
    cancel();
    std::shared_ptr<AsrManager> asr;
    {
        std::lock_guard lock(stateMutex_);
        asr = std::move(asrManager_);
    }
    if (asr) asr->cleanup();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard lock(stateMutex_);
    return transcripts_.volatileTranscript();
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(stateMutex_);
    return transcripts_.confirmedTranscript();
}

AudioSource SlidingWindowAsrManager::audioSource() const {
    std::lock_guard lock(stateMutex_);
    return audioSource_;
}

int SlidingWindowAsrManager::processedChunks() const { return processedChunks_; }

std::optional<TdtDecoderState> SlidingWindowAsrManager::freshDecoderState(
    const AsrManager& asr) const {
    try {
        return TdtDecoderState(asr.decoderLayerCount());
    } catch (const std::exception& e) {
        // Windows are skipped ("Decoder state not initialized") until a reset succeeds.
        logger_.error(std::string("Failed to create decoder state: ") + e.what());
        return std::nullopt;
    }
}

// Runs on the recognizer thread. Each buffer is appended, then every window that is ready is
// processed, and once next() ends the remaining audio is drained. Cancellation ends quietly, and
// any other exception is stored for finish(). recognizerRunning_ is cleared in every case, so
// start() can run again.
void SlidingWindowAsrManager::run(std::stop_token stop) {
    logger_.info("Recognition task started, waiting for audio...");
    try {
        while (auto buffer = input_.next(stop)) {
            append(*buffer);
            // One window per lock, so a reset can land between two windows of one buffer.
            while (!stop.stop_requested() && processNextWindow(false, stop)) {
            }
        }
        // The input has ended: the rest no longer waits for right context.
        while (!stop.stop_requested() && processNextWindow(true, stop)) {
        }
        if (!stop.stop_requested()) logger_.info("Recognition task completed");
    } catch (const CancellationError&) {
        // Cancelled: ends quietly.
    } catch (...) {
        std::lock_guard lock(taskMutex_);
        recognizerError_ = std::current_exception();
    }
    recognizerRunning_ = false;
}

// Converts one buffer to the models' format and adds it to buffer_. Conversion runs before the
// processing lock is taken, so it does not hold up decoding. A failed conversion drops the buffer
// and goes through recover(), which only logs for this kind.
void SlidingWindowAsrManager::append(const PcmBuffer& buffer) {
    const auto& target = audioConverter_.targetFormat();
    const auto& format = buffer.format();
    if (format.sampleRate() == target.sampleRate() &&
        format.channelCount() == target.channelCount() &&
        format.commonFormat() == target.commonFormat() &&
        format.isInterleaved() == target.isInterleaved()) {
        // Already in the models' format: copied straight from its first channel.
        const float* data = buffer.floatChannelData(0);
        if (!data || buffer.frameLength() == 0) return;
        std::lock_guard process(processMutex_);
        buffer_.push(std::span<const float>(data, buffer.frameLength()));
        return;
    }
    std::vector<float> samples;
    try {
        samples = audioConverter_.convert(buffer, target);
    } catch (const CancellationError&) {
        return;
    } catch (const std::exception& e) {
        logger_.error(std::string("Audio buffer processing error: ") + e.what());
        recover(SlidingWindowAsrError::audioBufferProcessingFailed(e));
        return;
    }
    std::lock_guard process(processMutex_);
    buffer_.push(samples);
}

// Returns false when buffer_ has no window ready, which ends the caller's loop. The window is
// consumed even when processWindow() skipped it or failed to decode it, so a failing window is not
// retried.
bool SlidingWindowAsrManager::processNextWindow(bool draining, const std::stop_token& stop) {
    std::lock_guard process(processMutex_);
    const auto window = buffer_.peek(draining);
    if (!window) return false;
    // Read where it lies: nothing is appended while the processing lock is held.
    processWindow(*window, stop);
    buffer_.consume(*window);
    return true;
}

// Takes one of two paths. When the preprocessor takes the window (or the model input size, if that
// is larger) in one pass, runChunkInference decodes it and returns frame indices. Otherwise
// transcribe() decodes it in pieces and returns timings. Either way, tokens that repeat the
// history are trimmed afterwards.
SlidingWindowAsrManager::DecodedWindow SlidingWindowAsrManager::decode(
    AsrManager& asr, const SlidingWindowView& window, const std::stop_token& stop) {
    DecodedWindow out;
    std::vector<int> frames;
    if (preprocessorAccepts(asr, std::max<std::int64_t>(kWindowSamples, window.samples.size()))) {
        // A window at least as long as the models' input needs no padding (the encoder-frame
        // padding never goes past that length) and is decoded where it lies. A shorter one is
        // padded in a copy, the window's own samples in front of the zeros.
        std::span<const float> samples = window.samples;
        int realLength = static_cast<int>(samples.size());
        if (samples.size() < static_cast<std::size_t>(kWindowSamples)) {
            // Room for the padding up front, so neither padding step moves the samples.
            paddedWindow_.reserve(static_cast<std::size_t>(kWindowSamples));
            paddedWindow_.assign(samples.begin(), samples.end());
            // Only a stream's first window, before any token exists, goes through
            // padToEncoderFrames, which also supplies the real length passed on. Later windows use
            // their own size as the real length.
            if (accumulatedTokens_.empty()) {
                std::tie(paddedWindow_, realLength) =
                    AsrManager::padToEncoderFrames(std::move(paddedWindow_), true);
            }
            // Then zero-filled to the model input size; the zeros lie past realLength.
            if (paddedWindow_.size() < static_cast<std::size_t>(kWindowSamples)) {
                paddedWindow_.resize(static_cast<std::size_t>(kWindowSamples), 0.0f);
            }
            samples = paddedWindow_;
        }
        auto [hypothesis, sequenceLength] =
            asr.runChunkInference(samples, realLength, std::nullopt, *decoderState_, 0,
                                  window.isLast, 0, std::nullopt, std::nullopt, std::nullopt, stop);
        (void)sequenceLength;
        out.tokens = std::move(hypothesis.ySequence);
        out.confidences = std::move(hypothesis.tokenConfidences);
        frames = std::move(hypothesis.timestamps);
    } else {
        // Longer than the preprocessor takes in one pass: the chunked path decodes the window,
        // its token times counted from the window's first sample as for one pass.
        const ASRResult result = asr.transcribe(window.samples, *decoderState_, std::nullopt, stop);
        if (result.tokenTimings) out.timings = *result.tokenTimings;
        for (const auto& timing : out.timings) {
            out.tokens.push_back(timing.tokenId);
            out.confidences.push_back(timing.confidence);
        }
    }

    // Trims the new tokens that repeat the history and drops the same count from the front of the
    // confidences. It also drops it from the frames, or from the timings on the chunked path where
    // there are no frames. For example, 3 removed from 10 tokens leaves 7 tokens and 7
    // confidences; std::min keeps the erase within a shorter list.
    if (!accumulatedTokens_.empty() && !out.tokens.empty()) {
        auto [kept, removed] = asr.removeDuplicateTokenSequence(
            accumulatedTokens_, std::move(out.tokens), kSeamOverlap);
        out.tokens = std::move(kept);
        const auto drop = static_cast<std::ptrdiff_t>(removed);
        auto dropFront = [drop](auto& list) {
            list.erase(list.begin(), list.begin() + std::min<std::ptrdiff_t>(drop, list.size()));
        };
        if (removed > 0) {
            dropFront(out.confidences);
            if (frames.empty()) {
                dropFront(out.timings);
            } else {
                dropFront(frames);
            }
        }
    }
    // On the one-pass path, timings are rebuilt from the trimmed tokens and frames. They are built
    // from tokens alone when the chunked path gave none; otherwise the trimmed timings from
    // transcribe() are kept.
    if (!frames.empty() || out.timings.empty()) {
        out.timings = asr.createTokenTimings(out.tokens, frames, out.confidences, {});
    }
    return out;
}

// Runs with the processing lock held. Skips the window when there is no decoder state or no
// models. A failed decode resets the decoder state through recoverLocked(), since the lock is
// already held, unless a stop was requested. A decoded window adds its tokens to the history, is
// judged confirmed or volatile, may be rescored, and is published with stream-time timings.
void SlidingWindowAsrManager::processWindow(const SlidingWindowView& window,
                                            const std::stop_token& stop) {
    const auto started = std::chrono::steady_clock::now();
    if (!decoderState_) {
        logger_.error("Decoder state not initialized");
        return;
    }
    auto asr = asrManager();
    if (!asr) return;

    DecodedWindow decoded;
    try {
        decoded = decode(*asr, window, stop);
    } catch (const CancellationError&) {
        return;
    } catch (const std::exception& e) {
        if (stop.stop_requested()) return;
        logger_.error(std::string("Model processing error: ") + e.what());
        recoverLocked(SlidingWindowAsrError::modelProcessingFailed(e));
        return;
    }
    const double processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Released meanwhile: nothing to publish.
    if (!asrManager()) return;
    // The local asr still holds the manager, so it stays usable here even if cleanup() has just
    // released it.
    std::string text = asr->convertTokensToText(decoded.tokens);
    const float confidence = asr->calculateConfidence(static_cast<int>(decoded.tokens.size()),
                                                      isBlank(text), decoded.confidences);

    accumulatedTokens_.insert(accumulatedTokens_.end(), decoded.tokens.begin(),
                              decoded.tokens.end());
    // Counts only decoded windows; skipped ones leave buffer_ uncounted.
    const int chunk = ++processedChunks_;
    logger_.debug("Processed chunk " + std::to_string(chunk) + ": '" + text + "' in " +
                  fixed(processingTime, 3) + "s");

    // Seconds of audio by buffer_.totalSamples(): 48000 samples give 3.0 s. The same value decides
    // confirmation and is then applied to the transcripts.
    const double heard = static_cast<double>(buffer_.totalSamples()) / kSampleRate;
    std::shared_ptr<const Boosting> boosting;
    bool confirmed = false;
    {
        std::lock_guard lock(stateMutex_);
        boosting = boosting_;
        // Confirmation is judged before apply() below, in the same lock as the boosting snapshot.
        confirmed = transcripts_.isConfirmed(confidence, heard);
    }
    if (confirmed && boosting) {
        // The spotter reads the window's own samples, so the rescorer gets the window's times.
        if (auto output = rescore(*boosting, text, decoded.timings, window.samples)) {
            text = std::move(output->text);
        }
    }
    // Keeps the rescored text; finalText() joins these when boosting is on.
    windowTexts_.push_back(text);

    // Stream time: the window's first sample lies at start / 16000 s, which need not fall on an
    // encoder frame.
    const double offset = static_cast<double>(window.start) / kSampleRate;
    std::vector<TokenTiming> timings = decoded.timings;
    for (auto& timing : timings) {
        timing.startTime += offset;
        timing.endTime += offset;
    }
    SlidingWindowTranscriptionUpdate update{text,           confirmed,
                                            confidence,     std::chrono::system_clock::now(),
                                            decoded.tokens, std::move(timings)};

    std::shared_ptr<UpdateStream> stream;
    {
        std::lock_guard lock(stateMutex_);
        // Applied and the stream fetched under one lock; the send happens after it is released.
        transcripts_.apply(text, confidence, heard);
        stream = updates_.lock();
    }
    if (confirmed) {
        logger_.debug("CONFIRMED (" + decimal(confidence) + ", " + fixed(heard, 2) +
                      "s context): promoted to confirmed; new volatile '" + text + "'");
    } else {
        const std::string reason = heard >= config_.minContextForConfirmation
                                       ? "low confidence"
                                       : "insufficient context (" + fixed(heard, 2) + "s)";
        logger_.debug("VOLATILE (" + decimal(confidence) + "): " + reason +
                      " - updated volatile '" + text + "'");
    }
    if (stream) stream->send(std::move(update));
}

// Builds the spotter and rescorer before the state lock is taken, then swaps them in as one shared
// immutable object. The next confirmed window picks it up, and from then on finalText() returns
// the joined window texts. A term count above 10 only changes the log line.
void SlidingWindowAsrManager::configureVocabularyBoosting(
    CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
    std::optional<VocabularyRescorer::Config> config) {
    const int termCount = static_cast<int>(vocabulary.terms.size());
    CtcKeywordSpotter spotter(ctcModels, static_cast<int>(ctcModels.vocabulary.size()));
    const auto sizeConfig = ContextBiasingConstants::vocabSizeConfig(termCount);
    VocabularyRescorer rescorer = VocabularyRescorer::create(
        spotter, vocabulary, config.value_or(VocabularyRescorer::Config::defaultConfig),
        CtcModels::defaultCacheDirectory(ctcModels.variant));
    auto boosting = std::make_shared<const Boosting>(
        Boosting{std::move(vocabulary), std::move(spotter), sizeConfig, std::move(rescorer)});
    {
        std::lock_guard lock(stateMutex_);
        boosting_ = std::move(boosting);
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) +
                 " terms (isLargeVocab: " + (termCount > 10 ? "true" : "false") + ")");
}

std::optional<SlidingWindowAsrManager::BoostingThresholds>
SlidingWindowAsrManager::boostingThresholds() const {
    std::lock_guard lock(stateMutex_);
    if (!boosting_) return std::nullopt;
    return thresholds(*boosting_);
}

// The stricter of the two similarity floors wins: 0.6 from the size table and 0.7 from the
// vocabulary give 0.7. The weight comes from the size table alone.
SlidingWindowAsrManager::BoostingThresholds SlidingWindowAsrManager::thresholds(
    const Boosting& boosting) {
    return {std::max(boosting.sizeConfig.minSimilarity, boosting.vocabulary.minSimilarity),
            boosting.sizeConfig.cbw};
}

// Returns nullopt, leaving the caller's text, when there are no timings, spotting throws, no log
// probs come back or nothing changed. Window-relative timings and the window's own samples keep
// both inputs on one time base.
std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::rescore(
    const Boosting& boosting, const std::string& text,
    const std::vector<TokenTiming>& windowTimings, std::span<const float> samples) const {
    if (windowTimings.empty()) return std::nullopt;
    CtcKeywordSpotter::SpotKeywordsResult spotted;
    try {
        spotted = boosting.spotter.spotKeywordsWithLogProbs(samples, boosting.vocabulary);
    } catch (const std::exception& e) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + e.what());
        return std::nullopt;
    }
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }
    const BoostingThresholds limits = thresholds(boosting);
    auto output = boosting.rescorer.ctcTokenRescore(text, windowTimings, spotted.logProbs,
                                                    spotted.frameDuration, limits.cbw,
                                                    kRescoreMarginSeconds, limits.minSimilarity);
    if (!output.wasModified) return std::nullopt;
    logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                 " replacement(s) in streaming chunk");
    for (const auto& replacement : output.replacements) {
        if (!replacement.shouldReplace) continue;
        logger_.debug("  '" + replacement.originalWord + "' \u2192 '" +
                      replacement.replacementWord.value_or("") + "'");
    }
    return output;
}

void SlidingWindowAsrManager::recover(const std::exception& error) {
    std::lock_guard process(processMutex_);
    recoverLocked(error);
}

// Expects the processing lock to be held, since it may replace decoderState_. Exceptions that are
// not SlidingWindowAsrError reset the decoder state; of the kinds, only modelProcessingFailed
// does, and the others just log.
void SlidingWindowAsrManager::recoverLocked(const std::exception& error) {
    logger_.warning(std::string("Attempting error recovery for: ") + error.what());
    const auto* known = dynamic_cast<const SlidingWindowAsrError*>(&error);
    if (!known) {
        resetDecoderStateForRecovery();
        return;
    }
    using Kind = SlidingWindowAsrError::Kind;
    switch (known->kind()) {
        case Kind::streamAlreadyExists:
            logger_.error("Stream already exists - cannot recover automatically");
            break;
        case Kind::audioBufferProcessingFailed:
            logger_.info("Recovering from audio buffer error");
            break;
        case Kind::audioConversionFailed:
            logger_.info("Recovering from audio conversion error");
            break;
        case Kind::modelProcessingFailed:
            logger_.info("Recovering from model processing error - resetting decoder state");
            resetDecoderStateForRecovery();
            break;
        case Kind::invalidConfiguration:
            logger_.error("Configuration error cannot be recovered automatically");
            break;
        case Kind::bufferOverflow:
            logger_.info("Buffer overflow handled automatically");
            break;
        case Kind::modelsNotLoaded:
            logger_.error("Models not loaded - cannot recover automatically");
            break;
    }
}

// A failure leaves decoderState_ empty, so processWindow() skips windows until reset() builds a
// new one.
void SlidingWindowAsrManager::resetDecoderStateForRecovery() {
    const auto asr = asrManager();
    if (!asr) return;
    decoderState_ = freshDecoderState(*asr);
    if (decoderState_) logger_.info("Successfully reset decoder state during error recovery");
}

}  // namespace sonaveil
