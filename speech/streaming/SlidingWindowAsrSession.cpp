/*
 * Shares one set of loaded models across per-source recognizers. For each audio source it keeps at
 * most one SlidingWindowAsrManager from createStream() and one StreamingAsrManager engine from
 * createEngine(). mutex_ is held only while the maps and models are read or swapped. Loading,
 * building and starting run outside it, serialised by loadMutex_ and per-source creation mutexes.
 * A create call for a source that already has one returns the existing object, and cleanup()
 * empties everything before cancelling streams and resetting engines outside the lock.
 */
#include "sonaveil/streaming/SlidingWindowAsrSession.hpp"

#include <string>

namespace sonaveil {

namespace {

// The microphone uses creation slot 0 and every other source shares slot 1, so streams for two
// non-microphone sources are created one at a time.
std::size_t slot(AudioSource source) { return source == AudioSource::microphone ? 0 : 1; }

std::string nameOf(AudioSource source) { return std::string(caseName(source)); }

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() {
    logger_.info("Created new SlidingWindowAsrSession");
}

std::optional<AsrModels> SlidingWindowAsrSession::models() const {
    std::lock_guard lock(mutex_);
    return loadedModels_;
}

// Checked again under loadMutex_, so concurrent callers load once and later ones skip.
void SlidingWindowAsrSession::loadModels() {
    std::lock_guard load(loadMutex_);
    if (models()) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
    AsrModels loaded =
        AsrModels::load(folder, AsrModels::defaultConfiguration(), AsrModelVersion::v3);
    {
        std::lock_guard lock(mutex_);
        loadedModels_ = std::move(loaded);
    }
    logger_.info("ASR models loaded successfully");
}

// config is used only for a new stream; an existing one is returned unchanged. The manager is
// started before it is registered, so stream() finds nothing until start() returns, and a failure
// leaves no entry.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(
    AudioSource source, const SlidingWindowAsrConfig& config) {
    std::lock_guard creation(streamCreation_[slot(source)]);
    if (auto existing = stream(source)) {
        logger_.warning("Stream already exists for source: " + nameOf(source) +
                        ". Returning existing stream.");
        return existing;
    }
    if (!models()) loadModels();
    const auto loaded = models();
    if (!loaded) throw SlidingWindowAsrError::modelsNotLoaded();
    logger_.info("Creating new stream for source: " + nameOf(source));
    auto manager = std::make_shared<SlidingWindowAsrManager>(config);
    manager->initialize(*loaded);
    manager->start(source);
    std::lock_guard lock(mutex_);
    streams_[source] = manager;
    return manager;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::stream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto it = streams_.find(source);
    return it == streams_.end() ? nullptr : it->second;
}

// Only drops the session's reference; the manager is neither cancelled nor finished here.
void SlidingWindowAsrSession::removeStream(AudioSource source) {
    {
        std::lock_guard lock(mutex_);
        if (streams_.erase(source) == 0) return;
    }
    logger_.info("Removed stream for source: " + nameOf(source));
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>
SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

// The engine's models are loaded before it is registered, so a load failure leaves no entry.
std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(
    StreamingModelVariant variant, AudioSource source) {
    std::lock_guard creation(engineCreation_[slot(source)]);
    if (auto existing = engine(source)) {
        logger_.warning("Engine already exists for source: " + nameOf(source) +
                        ". Returning existing engine.");
        return existing;
    }
    logger_.info("Creating " + std::string(displayName(variant)) +
                 " engine for source: " + nameOf(source));
    std::shared_ptr<StreamingAsrManager> made = makeEngine(variant);
    made->loadModels();
    std::lock_guard lock(mutex_);
    engines_[source] = made;
    return made;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::engine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto it = engines_.find(source);
    return it == engines_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    {
        std::lock_guard lock(mutex_);
        if (engines_.erase(source) == 0) return;
    }
    logger_.info("Removed engine for source: " + nameOf(source));
}

// Maps and models are moved out under the lock and handled after it is released. The clear() calls
// leave the moved-from maps definitely empty, and a failing engine reset is swallowed so the
// remaining engines still get reset.
void SlidingWindowAsrSession::cleanup() {
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
    {
        std::lock_guard lock(mutex_);
        streams = std::move(streams_);
        engines = std::move(engines_);
        streams_.clear();
        engines_.clear();
        loadedModels_.reset();
    }
    for (const auto& [source, manager] : streams) {
        manager->cancel();
        logger_.info("Cancelled stream for source: " + nameOf(source));
    }
    for (const auto& [source, engine] : engines) {
        try {
            engine->reset();
        } catch (...) {
            // A reset that fails leaves nothing to clean up here.
        }
        logger_.info("Reset engine for source: " + nameOf(source));
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace sonaveil
