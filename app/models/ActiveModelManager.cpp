/*
 * Tracks which engine transcribes and switches it on request. The constructor restores the saved
 * Whisper file and engine choice. activate unloads the active engine, records and saves the new
 * choice, then loads Parakeet or a Whisper file through the model service. Each setter emits its
 * signal only when the value really changes. Engines and the model service come from Services
 * callbacks asked at each use; the process-wide manager's callbacks read a static slot that
 * setSharedServices fills and withdrawSharedServices empties.
 */
#include "models/ActiveModelManager.hpp"

#include <QPointer>

#include "common/ErrorDescription.hpp"
#include "dictation/ParakeetEngineControl.hpp"
#include "models/ModelServiceProtocol.hpp"
#include "settings/UserDefaults.hpp"

namespace parlowen {

namespace {

constexpr const char* kCategory = "Engine";

ActiveModelManager::Services& sharedServices() {
    static ActiveModelManager::Services services;
    return services;
}

const void*& sharedServicesOwner() {
    static const void* owner = nullptr;
    return owner;
}

}  // namespace

ActiveModelManager::ActiveModelManager(std::shared_ptr<platform::settings::UserDefaults> defaults,
                                       Services services, LogSink log, QObject* parent)
    : QObject(parent),
      defaults_(std::move(defaults)),
      services_(std::move(services)),
      log_(std::move(log)) {
    loadActiveFilename();
    loadActiveEngine();
}

void ActiveModelManager::setSharedServices(Services services, const void* owner) {
    sharedServices() = std::move(services);
    sharedServicesOwner() = owner;
}

void ActiveModelManager::withdrawSharedServices(const void* owner) {
    // A null owner never withdraws, and a stale owner leaves a later owner's services in place.
    // For example, A sets, B sets, A withdraws: B's services stay.
    if (owner == nullptr || sharedServicesOwner() != owner) return;
    sharedServices() = {};
    sharedServicesOwner() = nullptr;
}

ActiveModelManager& ActiveModelManager::shared() {
    // Asks for the services at each use, so they may be set after the manager exists.
    static ActiveModelManager manager(
        platform::settings::UserDefaults::standard(),
        Services{[] {
                     const auto& s = sharedServices();
                     return s.parakeetEngine ? s.parakeetEngine() : nullptr;
                 },
                 [] {
                     const auto& s = sharedServices();
                     return s.modelService ? s.modelService() : nullptr;
                 }});
    return manager;
}

void ActiveModelManager::loadActiveFilename() {
    setActiveFilename(defaults_->stringForKey(selectedModelKey));
}

void ActiveModelManager::loadActiveEngine() {
    const auto raw = defaults_->stringForKey(activeEngineKey);
    // With no saved engine, or a value that names no known kind, the engine stays at its default,
    // whisper.
    if (!raw) return;
    if (const auto kind = transcriptionEngineKindFromRawValue(*raw)) setActiveEngine(*kind);
}

void ActiveModelManager::refreshParakeetModelLoaded() {
    const auto engine = services_.parakeetEngine ? services_.parakeetEngine() : nullptr;
    // A missing engine counts as not loaded.
    setParakeetModelLoaded(engine && engine->isModelLoaded());
}

void ActiveModelManager::loadParakeetModel(std::function<void()> done) {
    const auto engine = services_.parakeetEngine ? services_.parakeetEngine() : nullptr;
    if (!engine) {
        // Even without an engine, done still runs, so a caller waiting on it is released.
        fail("Parakeet load failed: no Parakeet engine available");
        setParakeetModelLoaded(false);
        if (done) done();
        return;
    }
    if (engine->isModelLoaded()) {
        setParakeetModelLoaded(true);
        if (done) done();
        return;
    }
    // The loading flag is set and the old failure cleared only when a real load starts; the early
    // returns above change neither.
    setParakeetLoading(true);
    clearLastActivationFailure();
    QPointer<ActiveModelManager> self(this);
    // The callback holds the engine so it lives until the load reports. The loaded flag is read
    // back from the engine rather than assumed from success, and the QPointer makes a late
    // callback after destruction do nothing.
    engine->loadModel(parakeetVersion, [self, engine, done = std::move(done)](Outcome<void> o) {
        if (!self) return;
        if (o.ok()) {
            self->setParakeetModelLoaded(engine->isModelLoaded());
        } else {
            self->setParakeetModelLoaded(false);
            self->fail("Parakeet load failed: " + errorDescription(o.error()));
        }
        self->setParakeetLoading(false);
        if (done) done();
    });
}

void ActiveModelManager::activate(TranscriptionEngineKind kind, const std::string& file,
                                  std::function<void()> done) {
    // Captures done by reference, so it may be used only on paths that return before done is moved
    // into a callback below.
    auto finishNow = [&done] {
        if (done) done();
    };
    // A second activation while one runs is dropped, but its done still runs.
    if (activating_) return finishNow();
    const auto modelService = services_.modelService ? services_.modelService() : nullptr;
    // Asking again for what is active and loaded ends at once. For Whisper the file must also
    // match, so asking for "a.bin" while "b.bin" is loaded still reloads.
    if (kind == activeEngine_) {
        if (kind == TranscriptionEngineKind::parakeet && parakeetModelLoaded_) return finishNow();
        if (kind == TranscriptionEngineKind::whisper && modelService &&
            modelService->isModelLoaded() && activeFilename_ == file) {
            return finishNow();
        }
    }
    // A Whisper file must be a downloaded catalogue model; anything else is refused before
    // the loaded engine is touched.
    if (kind == TranscriptionEngineKind::whisper &&
        (!modelService || !modelService->canLoadModel(file))) {
        fail("Whisper activation failed: '" + file + "' is not a downloaded model");
        return finishNow();
    }

    clearLastActivationFailure();
    // The id is the engine's raw value, a colon and the file, so a Parakeet activation still
    // carries whatever file string was passed.
    setActivating(true, toRawValue(kind) + ":" + file);
    // Unloading comes before setActiveEngine because unloadActiveEngine picks what to unload from
    // the current activeEngine_.
    unloadActiveEngine();
    setActiveEngine(kind);
    // The choice is saved before the load ends, so a failed load still leaves this engine
    // remembered for the next launch.
    defaults_->setString(activeEngineKey, toRawValue(kind));

    QPointer<ActiveModelManager> self(this);
    if (kind == TranscriptionEngineKind::parakeet) {
        // finishActivation runs from loadParakeetModel's done, so activating stays true until the
        // Parakeet load has ended either way.
        loadParakeetModel([self, done = std::move(done)] {
            if (self) self->finishActivation(done);
        });
        return;
    }
    modelService->loadModel(
        file, [self, modelService, file, done = std::move(done)](Outcome<void> outcome) {
            if (!self) return;
            if (outcome.ok()) {
                self->setActiveFilename(file);
            } else {
                self->fail("Whisper activation failed: " + errorDescription(outcome.error()));
                // Name only what the processor really holds.
                self->setActiveFilename(
                    modelService->isModelLoaded() ? modelService->loadedModelName() : std::nullopt);
            }
            self->finishActivation(done);
        });
}

void ActiveModelManager::unloadActiveEngine() {
    // Only the engine that activeEngine_ names is unloaded: Parakeet clears its loaded flag,
    // otherwise the Whisper service unloads and the active file is cleared.
    if (activeEngine_ == TranscriptionEngineKind::parakeet) {
        if (const auto engine = services_.parakeetEngine ? services_.parakeetEngine() : nullptr)
            engine->unloadModel();
        setParakeetModelLoaded(false);
        return;
    }
    if (const auto modelService = services_.modelService ? services_.modelService() : nullptr)
        modelService->unloadModel();
    setActiveFilename(std::nullopt);
}

void ActiveModelManager::finishActivation(const std::function<void()>& done) {
    setActivating(false, std::nullopt);
    if (done) done();
}

void ActiveModelManager::setActiveFilename(std::optional<std::string> file) {
    if (file == activeFilename_) return;
    activeFilename_ = std::move(file);
    emit activeFilenameChanged();
}

void ActiveModelManager::setActiveEngine(TranscriptionEngineKind kind) {
    if (kind == activeEngine_) return;
    activeEngine_ = kind;
    emit activeEngineChanged(kind);
}

void ActiveModelManager::setParakeetModelLoaded(bool loaded) {
    if (loaded == parakeetModelLoaded_) return;
    parakeetModelLoaded_ = loaded;
    emit parakeetModelLoadedChanged(loaded);
}

void ActiveModelManager::setParakeetLoading(bool loading) {
    if (loading == parakeetLoading_) return;
    parakeetLoading_ = loading;
    emit parakeetLoadingChanged(loading);
}

void ActiveModelManager::setActivating(bool activating, std::optional<std::string> id) {
    // The id is compared before it is replaced; the id signal is emitted after the activating
    // signal.
    const bool idChanged = id != activatingId_;
    activatingId_ = std::move(id);
    if (activating != activating_) {
        activating_ = activating;
        emit activatingChanged(activating);
    }
    if (idChanged) emit activatingIdChanged();
}

void ActiveModelManager::setLastActivationFailure(std::optional<std::string> failure) {
    if (failure == lastActivationFailure_) return;
    lastActivationFailure_ = std::move(failure);
    emit lastActivationFailureChanged();
}

void ActiveModelManager::fail(const std::string& message) {
    // Logs before publishing, so the log already holds the failure when listeners react to the
    // changed failure.
    log(LogSinkLevel::error, message);
    setLastActivationFailure(message);
}

void ActiveModelManager::log(LogSinkLevel level, const std::string& message) const {
    if (log_) log_(level, kCategory, message);
}

}  // namespace parlowen
