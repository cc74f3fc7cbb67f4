/*
 * Runs a streaming Nemotron RNN-T recognizer: incoming audio is resampled and buffered, then cut
 * into fixed-size chunks. Each chunk goes through the preprocessor, the cache-aware encoder and a
 * greedy decoder/joint loop that appends token ids. Models are found or downloaded into a folder,
 * loaded as a set, and installed together with the tokenizer, the config and fresh decoding
 * states. Three mutexes split the work: processMutex_ serializes chunk processing, loading, reset
 * and config changes; stateMutex_ guards models, config, states and transcript; bufferMutex_
 * guards only the sample buffer, so audio can be appended while a chunk runs. Partial text goes to
 * the callback after each chunk that adds tokens, and finish() flushes the tail and returns the
 * whole transcript.
 */
#include "sonaveil/streaming/StreamingNemotronAsrManager.hpp"

#include <array>
#include <limits>

#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/streaming/EncoderCacheManager.hpp"
#include "sonaveil/streaming/RnntDecoder.hpp"
#include "streaming/StreamingModelOutputs.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
namespace names = ModelNames;

namespace {

// Caps the non-blank tokens emitted for one encoder frame, so a joint that never predicts blank
// cannot loop forever on one frame.
constexpr int kMaxSymbolsPerFrame = 10;

}  // namespace

// Only records the requested chunk size and the ML configuration. No model is loaded, so
// requireModels throws until a loadModels overload succeeds.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(
    platform::ml::ModelConfiguration configuration, std::optional<NemotronChunkSize> chunkSize)
    : requested_(chunkSize), mlConfiguration_(configuration) {}

// The chunk length comes from the loaded config_, which the metadata file may set. It does not
// come from the chunk size requested at construction.
std::string StreamingNemotronAsrManager::displayName() const {
    std::lock_guard state(stateMutex_);
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

// With no chunk size, the 1120 ms repository folder is chosen, the same default that loadModels
// uses.
fs::path StreamingNemotronAsrManager::modelFolder(const fs::path& modelsRoot,
                                                  std::optional<NemotronChunkSize> chunkSize) {
    return modelsRoot / folderName(repo(chunkSize.value_or(NemotronChunkSize::ms1120)));
}

// True only if all five listed files exist; the metadata file is optional and not checked. Only
// existence is tested.
bool StreamingNemotronAsrManager::isDownloaded(const fs::path& folder) {
    for (const std::string_view name :
         {names::NemotronStreaming::preprocessorFile, names::NemotronStreaming::encoderInt8File,
          names::NemotronStreaming::decoderFile, names::NemotronStreaming::jointFile,
          names::NemotronStreaming::tokenizerFile}) {
        if (!fs::exists(folder / std::string(name))) return false;
    }
    return true;
}

void StreamingNemotronAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

// Applies the new ML configuration first, so the models load with it. It then reuses the cached
// folder or downloads the repository into the root, and finally loads from the folder. The folder
// sits directly under the root, the same path modelFolder builds.
void StreamingNemotronAsrManager::loadModels(
    const std::optional<fs::path>& modelsRoot,
    const std::optional<platform::ml::ModelConfiguration>& configuration,
    const DownloadUtils::ProgressHandler& progressHandler) {
    if (configuration) setMlConfiguration(*configuration);
    const Repo repository = repo(requested_.value_or(NemotronChunkSize::ms1120));
    const fs::path root =
        modelsRoot ? *modelsRoot : MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path folder = root / folderName(repository);
    if (isDownloaded(folder)) {
        logger_.info("Using cached Nemotron models at " + folder.string());
    } else {
        logger_.info("Downloading Nemotron models to " + root.string() + "...");
        DownloadUtils::downloadRepo(repository, root, std::nullopt, {}, progressHandler);
    }
    loadModels(folder);
}

void StreamingNemotronAsrManager::loadModels(const fs::path& folder) {
    logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
    // Built aside: a failure anywhere leaves the loaded set, config and state as they were.
    std::optional<NemotronStreamingConfig> config;
    const fs::path metadata = folder / std::string(names::NemotronStreaming::metadataFile);
    // A missing metadata file is not an error. config stays empty, and the overload below falls
    // back to the current config().
    if (fs::exists(metadata)) {
        config = NemotronStreamingConfig::load(metadata);
        logger_.info("Loaded config: " + std::to_string(config->chunkMs) + "ms chunks, " +
                     std::to_string(config->chunkMelFrames) + " mel frames");
    }
    // Copied once under stateMutex_, so all four models load with the same settings even if
    // setMlConfiguration runs meanwhile.
    const platform::ml::ModelConfiguration ml = mlConfiguration();
    auto load = [&](std::string_view name) {
        return platform::ml::Model::load(folder / std::string(name), ml);
    };
    Models models;
    models.preprocessor = load(names::NemotronStreaming::preprocessorFile);
    models.encoder = load(names::NemotronStreaming::encoderInt8File);
    models.decoder = load(names::NemotronStreaming::decoderFile);
    models.joint = load(names::NemotronStreaming::jointFile);
    Tokenizer tokenizer(folder / std::string(names::NemotronStreaming::tokenizerFile));
    loadModels(std::move(models), std::move(tokenizer), config);
}

// Entry point for model sets built elsewhere. A null model is refused here, so an installed set
// never has a missing member.
void StreamingNemotronAsrManager::loadModels(Models models, Tokenizer tokenizer,
                                             std::optional<NemotronStreamingConfig> config) {
    if (!models.preprocessor || !models.encoder || !models.decoder || !models.joint) {
        throw ASRError::processingFailed("Incomplete Nemotron model set");
    }
    install(std::move(models), std::move(tokenizer), config ? *config : this->config());
}

// States are built before any lock is taken, so a failing makeStates leaves the old set in place.
// Locks are taken as processMutex_ then stateMutex_, the order setConfig also uses, which waits
// out any chunk in progress. lastToken_ mirrors the new states' start token.
void StreamingNemotronAsrManager::install(Models models, Tokenizer tokenizer,
                                          NemotronStreamingConfig config) {
    States states = makeStates(config);
    std::lock_guard process(processMutex_);
    std::lock_guard state(stateMutex_);
    models_ = std::move(models);
    tokenizer_ = std::move(tokenizer);
    config_ = std::move(config);
    lastToken_ = states.lastToken;
    states_ = std::move(states);
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) +
                 "ms chunks).");
}

// Builds fresh decoding state for one stream. It holds encoder caches in the config's shapes, a
// one-element length cache set to 1, no carried mel frames, and zeroed decoder h and c of shape
// [decoderLayers, 1, decoderHidden]. The blank index is the last token, so the first decoder step
// is fed blank.
StreamingNemotronAsrManager::States StreamingNemotronAsrManager::makeStates(
    const NemotronStreamingConfig& config) {
    auto [channel, time, length] = EncoderCacheManager::createInitialCaches(
        config.cacheChannelShape, config.cacheTimeShape, {1});
    length.setValue(0, 1);
    const platform::ml::Shape stateShape{config.decoderLayers, 1, config.decoderHidden};
    return {std::move(channel),
            std::move(time),
            std::move(length),
            std::nullopt,
            EncoderCacheManager::createZeroArray(stateShape, MultiArrayDataType::float32),
            EncoderCacheManager::createZeroArray(stateShape, MultiArrayDataType::float32),
            static_cast<std::int32_t>(config.blankIdx)};
}

// Rebuilds states from the current config_ while holding only stateMutex_. The token history and
// the sample buffer are left untouched.
void StreamingNemotronAsrManager::resetStates() {
    std::lock_guard state(stateMutex_);
    States states = makeStates(config_);
    lastToken_ = states.lastToken;
    states_ = std::move(states);
}

// Resamples before buffering. No chunk is processed here.
void StreamingNemotronAsrManager::appendAudio(const platform::audiofile::PcmBuffer& buffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    appendSamples(samples);
}

// Holds only bufferMutex_, so it can run while another thread is inside a chunk.
void StreamingNemotronAsrManager::appendSamples(std::span<const float> samples) {
    std::lock_guard lock(bufferMutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingNemotronAsrManager::requireModels() const {
    std::lock_guard state(stateMutex_);
    if (!models_.preprocessor || !models_.encoder || !models_.decoder || !models_.joint) {
        throw ASRError::notInitialized();
    }
}

// Always returns an empty string; recognized text reaches the caller through the partial callback
// and finish(). The model check comes before buffering, so audio is not queued on an unloaded
// manager.
std::string StreamingNemotronAsrManager::processAudio(
    const platform::audiofile::PcmBuffer& buffer) {
    requireModels();
    appendAudio(buffer);
    processBufferedAudio();
    return {};
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    std::lock_guard process(processMutex_);
    // Checked again under processMutex_, since cleanup() may have run between an earlier check and
    // taking this lock.
    requireModels();
    runChunkLoop();
}

// Processes every full chunk in the buffer; callers hold processMutex_, which keeps config_ and so
// the chunk length fixed. Each chunk is copied out and the buffer lock released before inference,
// so appends continue meanwhile. The samples are erased only after processChunkLocked returns, so
// if it throws they stay buffered. With 1000-sample chunks and 2500 buffered samples, two chunks
// run and 500 samples remain.
void StreamingNemotronAsrManager::runChunkLoop() {
    const auto chunk = static_cast<std::size_t>(config_.samplesPerChunk());
    std::vector<float> samples(chunk);
    for (;;) {
        {
            std::lock_guard lock(bufferMutex_);
            if (audioBuffer_.size() < chunk) return;
            std::copy_n(audioBuffer_.begin(), chunk, samples.begin());
        }
        processChunkLocked(samples);
        std::lock_guard lock(bufferMutex_);
        audioBuffer_.erase(audioBuffer_.begin(),
                           audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk));
    }
}

// Ends an utterance: full chunks run first, then any leftover samples are zero-padded to one whole
// chunk. With 1000-sample chunks, a 300-sample tail gets 700 zeros. The decoded transcript is
// returned and the token history cleared, but encoder and decoder states are kept; reset() clears
// those.
std::string StreamingNemotronAsrManager::finish() {
    std::lock_guard process(processMutex_);
    requireModels();
    {
        std::lock_guard state(stateMutex_);
        // Checked up front, so the final decode cannot fail after the tail has been consumed.
        if (!tokenizer_) throw ASRError::notInitialized();
    }
    runChunkLoop();
    std::vector<float> tail;
    {
        std::lock_guard lock(bufferMutex_);
        tail = audioBuffer_;
    }
    if (!tail.empty()) {
        const auto chunk = static_cast<std::size_t>(config_.samplesPerChunk());
        tail.resize(chunk, 0.0f);
        processChunkLocked(tail);
        std::lock_guard lock(bufferMutex_);
        audioBuffer_.clear();
    }
    std::lock_guard state(stateMutex_);
    std::string text = Tokenizer::trimHorizontalSpace(tokenizer_->decode(accumulatedTokenIds_));
    accumulatedTokenIds_.clear();
    return text;
}

void StreamingNemotronAsrManager::reset() {
    std::lock_guard process(processMutex_);
    resetLocked();
}

// Clears the buffer, tokens and chunk count, then rebuilds states. A failure while rebuilding is
// logged, not thrown, so the buffer and transcript end up cleared either way. Callers hold
// processMutex_.
void StreamingNemotronAsrManager::resetLocked() {
    {
        std::lock_guard lock(bufferMutex_);
        audioBuffer_.clear();
    }
    {
        std::lock_guard state(stateMutex_);
        accumulatedTokenIds_.clear();
        processedChunks_ = 0;
    }
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

// Afterwards the models are empty, so requireModels throws notInitialized and isLoaded returns
// false until a load. states_ is emptied too, which processChunkLocked also rejects.
void StreamingNemotronAsrManager::cleanup() {
    std::lock_guard process(processMutex_);
    resetLocked();
    {
        std::lock_guard state(stateMutex_);
        models_ = {};
        tokenizer_.reset();
        states_.reset();
    }
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

// The callback is copied out under this lock in processChunkLocked and invoked after the lock is
// released.
void StreamingNemotronAsrManager::setPartialCallback(TextCallback callback) {
    std::lock_guard state(stateMutex_);
    partialCallback_ = std::move(callback);
}

// Returns empty before a tokenizer is loaded. Otherwise it returns the text so far, decoded as
// finish() does, without clearing the tokens.
std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    std::lock_guard state(stateMutex_);
    if (!tokenizer_) return {};
    return Tokenizer::trimHorizontalSpace(tokenizer_->decode(accumulatedTokenIds_));
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard state(stateMutex_);
    return config_;
}

void StreamingNemotronAsrManager::setConfig(NemotronStreamingConfig config) {
    // The chunk length and state shapes change with it, so it waits for processing.
    std::lock_guard process(processMutex_);
    std::lock_guard state(stateMutex_);
    // states_ keep their old shapes until reset() or a load rebuilds them from the new config.
    config_ = std::move(config);
}

platform::ml::ModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    std::lock_guard state(stateMutex_);
    return mlConfiguration_;
}

// Takes effect only on the next model load; models already loaded keep their settings.
void StreamingNemotronAsrManager::setMlConfiguration(platform::ml::ModelConfiguration c) {
    std::lock_guard state(stateMutex_);
    mlConfiguration_ = c;
}

std::int64_t StreamingNemotronAsrManager::processedChunks() const {
    std::lock_guard state(stateMutex_);
    return processedChunks_;
}

std::size_t StreamingNemotronAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(bufferMutex_);
    return audioBuffer_.size();
}

std::vector<int> StreamingNemotronAsrManager::accumulatedTokenIds() const {
    std::lock_guard state(stateMutex_);
    return accumulatedTokenIds_;
}

std::int32_t StreamingNemotronAsrManager::lastToken() const {
    std::lock_guard state(stateMutex_);
    return lastToken_;
}

// Checks only the preprocessor, while requireModels checks all four. Loads and cleanup() set or
// clear all four together.
bool StreamingNemotronAsrManager::isLoaded() const {
    std::lock_guard state(stateMutex_);
    return models_.preprocessor != nullptr;
}

// Handles one chunk end to end: audio becomes mel, the mel plus carried frames passes through the
// encoder with its caches, then each encoded frame is decoded greedily. All results go into a copy
// of the states and are committed together under stateMutex_ at the end. A throw at any step
// therefore leaves states, tokens and the chunk count unchanged.
void StreamingNemotronAsrManager::processChunkLocked(std::span<const float> chunk) {
    // Models, config and states change only under processMutex_, which the caller holds.
    if (!models_.preprocessor || !models_.encoder || !models_.decoder || !models_.joint ||
        !states_) {
        throw ASRError::notInitialized();
    }
    const NemotronStreamingConfig& c = config_;
    const States& current = *states_;
    const auto n = static_cast<std::int64_t>(chunk.size());

    // The audio length is the chunk's sample count, which finish() has already padded to a full
    // chunk.
    MultiArray audio({1, n}, MultiArrayDataType::float32);
    std::copy(chunk.begin(), chunk.end(), audio.dataAs<float>());
    MultiArray audioLength({1}, MultiArrayDataType::int32);
    audioLength.setValue(0, static_cast<double>(n));
    const auto pre = models_.preprocessor->prediction(
        DictionaryFeatureProvider({{"audio", audio}, {"audio_length", audioLength}}));
    const auto mel = streaming::findArray(*pre, "mel");
    if (!mel) throw ASRError::processingFailed("Preprocessor failed to produce mel output");
    streaming::requireFloatArray(*mel, "mel", 3);
    // The mel output must be [1, melFeatures, frames]; only the frame count may vary.
    if (mel->shape()[0] != 1 || mel->shape()[1] != c.melFeatures) {
        throw ASRError::processingFailed("Model output 'mel' has shape " + mel->shapeDescription() +
                                         ", expected " + std::to_string(c.melFeatures) +
                                         " mel rows");
    }
    const std::int64_t frames = mel->shape()[2];
    const std::int64_t features = c.melFeatures;

    // Encoder input: the previous chunk's last frames, then the new ones from preEncodeCache.
    MultiArray encoderMel({1, features, c.totalMelFrames}, MultiArrayDataType::float32);
    float* dst = encoderMel.dataAs<float>();
    if (current.melCache) {
        const MultiArray& cache = *current.melCache;
        const std::int64_t k = cache.shape()[2];
        std::array<std::int64_t, 3> index{0, 0, 0};
        for (std::int64_t f = 0; f < features; ++f) {
            index[1] = f;
            for (std::int64_t t = 0; t < k; ++t) {
                index[2] = t;
                dst[f * c.totalMelFrames + t] = static_cast<float>(cache.value(index));
            }
        }
    }
    // New frames fill the slots after preEncodeCache, cut to what fits. With totalMelFrames 10,
    // preEncodeCache 3 and 8 preprocessor frames, fresh is min(8, 7) = 7, so frames 0 to 6 land in
    // slots 3 to 9.
    const std::int64_t fresh = std::min(frames, c.totalMelFrames - c.preEncodeCache);
    {
        std::array<std::int64_t, 3> index{0, 0, 0};
        for (std::int64_t f = 0; f < features; ++f) {
            index[1] = f;
            for (std::int64_t t = 0; t < fresh; ++t) {
                index[2] = t;
                dst[f * c.totalMelFrames + c.preEncodeCache + t] =
                    static_cast<float>(mel->value(index));
            }
        }
    }
    MultiArray melLength({1}, MultiArrayDataType::int32);
    // The encoder is always given the full window length, carried slots included.
    melLength.setValue(0, static_cast<double>(c.totalMelFrames));

    const auto encoderOut = models_.encoder->prediction(DictionaryFeatureProvider({
        {"mel", encoderMel},
        {"mel_length", melLength},
        {"cache_channel", current.cacheChannel},
        {"cache_time", current.cacheTime},
        {"cache_len", current.cacheLen},
    }));
    // Each cache is replaced only when streaming::nextCache yields a value. Otherwise the previous
    // cache carries over.
    States next = current;
    if (auto v = streaming::nextCache(*encoderOut, "cache_channel_out", current.cacheChannel)) {
        next.cacheChannel = *v;
    }
    if (auto v = streaming::nextCache(*encoderOut, "cache_time_out", current.cacheTime))
        next.cacheTime = *v;
    if (auto v = streaming::nextCache(*encoderOut, "cache_len_out", current.cacheLen))
        next.cacheLen = *v;
    const auto encoded = streaming::findArray(*encoderOut, "encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    streaming::requireFloatArray(*encoded, "encoded", 3);

    // The mel cache keeps the last frames of the preprocessor's output.
    const std::int64_t keep = std::min(frames, c.preEncodeCache);
    if (keep > 0) {
        MultiArray cache({1, features, keep}, MultiArrayDataType::float32);
        float* out = cache.dataAs<float>();
        std::array<std::int64_t, 3> index{0, 0, 0};
        for (std::int64_t f = 0; f < features; ++f) {
            index[1] = f;
            for (std::int64_t t = 0; t < keep; ++t) {
                index[2] = frames - keep + t;
                out[f * keep + t] = static_cast<float>(mel->value(index));
            }
        }
        next.melCache = std::move(cache);
    } else {
        // A chunk with no mel frames clears the carry, so the next chunk starts with none.
        next.melCache.reset();
    }

    // Greedy RNN-T decoding: for each encoder frame, the decoder runs on the last token with its h
    // and c, the joint combines that output with the encoder frame, and the highest logit is
    // taken. Blank moves on to the next frame without touching the decoder state. Any other token
    // is kept and advances the last token, h and c.
    std::vector<int> added;
    const std::int64_t encodedFrames = encoded->shape()[2];
    for (std::int64_t t = 0; t < encodedFrames; ++t) {
        const MultiArray encoderStep =
            RnntDecoder::extractEncoderFrame(*encoded, t, encoded->shape()[1]);
        // symbols counts only emitted tokens, because a blank breaks out of the loop.
        for (int symbols = 0; symbols < kMaxSymbolsPerFrame;) {
            MultiArray token({1, 1}, MultiArrayDataType::int32);
            token.setValue(0, next.lastToken);
            MultiArray tokenLength({1}, MultiArrayDataType::int32);
            tokenLength.setValue(0, 1);
            const auto decoded = models_.decoder->prediction(DictionaryFeatureProvider({
                {"token", token},
                {"token_length", tokenLength},
                {"h_in", next.hState},
                {"c_in", next.cState},
            }));
            const auto decoderOut = streaming::findArray(*decoded, "decoder_out");
            const auto hOut = streaming::findArray(*decoded, "h_out");
            const auto cOut = streaming::findArray(*decoded, "c_out");
            if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
            streaming::requireFloatArray(*decoderOut, "decoder_out", 3);
            // Its first step is the joint's input.
            if (decoderOut->shape()[2] < 1) {
                throw ASRError::processingFailed("Model output 'decoder_out' has shape " +
                                                 decoderOut->shapeDescription() +
                                                 ", expected at least one step");
            }
            // Both recurrent outputs must match the shape of the state they replace before being
            // stored for the next step.
            for (const auto& [name, array] : {std::pair{"h_out", *hOut}, {"c_out", *cOut}}) {
                if (!streaming::isFloatArray(array) || array.shape() != next.hState.shape()) {
                    throw ASRError::processingFailed(
                        std::string("Model output '") + name + "' has shape " +
                        array.shapeDescription() + ", expected " + next.hState.shapeDescription());
                }
            }
            const MultiArray decoderStep =
                RnntDecoder::extractEncoderFrame(*decoderOut, 0, decoderOut->shape()[1]);
            const auto joint = models_.joint->prediction(
                DictionaryFeatureProvider({{"encoder", encoderStep}, {"decoder", decoderStep}}));
            const auto logits = streaming::findArray(*joint, "logits");
            if (!logits) throw ASRError::processingFailed("Joint failed");
            // The upper bound on the count keeps every index representable as the int32 token
            // stored below.
            if (!streaming::isFloatArray(*logits) || logits->count() < 1 ||
                logits->count() > std::numeric_limits<std::int32_t>::max()) {
                throw ASRError::processingFailed("Model output 'logits' is not a float array");
            }
            // Takes the argmax over all logits. On a tie the lowest index wins, because only a
            // strictly larger value replaces it.
            std::int64_t best = 0;
            double bestValue = logits->value(0);
            for (std::int64_t i = 1; i < logits->count(); ++i) {
                const double v = logits->value(i);
                if (v > bestValue) {
                    bestValue = v;
                    best = i;
                }
            }
            if (best == c.blankIdx) break;
            added.push_back(static_cast<int>(best));
            next.lastToken = static_cast<std::int32_t>(best);
            next.hState = *hOut;
            next.cState = *cOut;
            ++symbols;
        }
    }

    // Partial text is decoded under stateMutex_, but the callback runs after that lock is
    // released, still under the caller's processMutex_.
    TextCallback partial;
    std::string text;
    {
        std::lock_guard state(stateMutex_);
        lastToken_ = next.lastToken;
        states_ = std::move(next);
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), added.begin(), added.end());
        // Fires only when this chunk added tokens and a tokenizer is loaded. It passes the whole
        // transcript so far, not just the new text.
        if (!added.empty() && partialCallback_ && tokenizer_) {
            partial = partialCallback_;
            text = Tokenizer::trimHorizontalSpace(tokenizer_->decode(accumulatedTokenIds_));
        }
        ++processedChunks_;
    }
    if (partial) partial(text);
}

}  // namespace sonaveil
