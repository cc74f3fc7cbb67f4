#pragma once
// Which engine transcribes (Whisper with one of the downloaded files, or Parakeet): remembered
// across launches, switched on request, published for the model page. GUI thread only.
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "logging/LogSink.hpp"
#include "models/TranscriptionEngineKind.hpp"
#include "threads/Outcome.hpp"

namespace platform::settings {
class UserDefaults;
}

namespace parlowen {

class ModelServiceProtocol;
class ParakeetEngineControl;

class ActiveModelManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool parakeetModelLoaded READ parakeetModelLoaded NOTIFY parakeetModelLoadedChanged)
    Q_PROPERTY(bool parakeetLoading READ parakeetLoading NOTIFY parakeetLoadingChanged)
    Q_PROPERTY(bool activating READ activating NOTIFY activatingChanged)

  public:
    static constexpr const char* activeEngineKey = "com.quorvale.activeEngine";
    static constexpr const char* selectedModelKey = "com.quorvale.selectedModel";
    static constexpr const char* parakeetVersion = "v3";

    // Where the manager finds the engines and the model service: the service container's,
    // asked at each use (so the manager can exist before them). Either may give null.
    struct Services {
        std::function<std::shared_ptr<ParakeetEngineControl>()> parakeetEngine;
        std::function<std::shared_ptr<ModelServiceProtocol>()> modelService;
    };

    // Reads the saved Whisper file and engine choice.
    ActiveModelManager(std::shared_ptr<platform::settings::UserDefaults> defaults,
                       Services services, LogSink log = debugLogSink(), QObject* parent = nullptr);

    // The process's manager, created on first use over the standard user defaults and the
    // services given to setSharedServices (the container sets them as it is created).
    static ActiveModelManager& shared();
    // `owner` is whoever the services call into; withdrawSharedServices(owner) takes them back
    // when it ends, unless another owner has set its own since.
    static void setSharedServices(Services services, const void* owner = nullptr);
    static void withdrawSharedServices(const void* owner);

    // The Whisper file that is loaded, or chosen at the last launch and still to be restored.
    // It never names a file whose load failed, was refused or was superseded.
    const std::optional<std::string>& activeFilename() const { return activeFilename_; }
    TranscriptionEngineKind activeEngine() const { return activeEngine_; }
    bool parakeetModelLoaded() const { return parakeetModelLoaded_; }
    bool parakeetLoading() const { return parakeetLoading_; }
    bool activating() const { return activating_; }
    // "whisper:ggml-small.bin" while that activation runs.
    const std::optional<std::string>& activatingId() const { return activatingId_; }
    // Why the last activation (or Parakeet load) failed, as logged; cleared when the next one
    // starts or when the user dismisses it.
    const std::optional<std::string>& lastActivationFailure() const {
        return lastActivationFailure_;
    }
    void clearLastActivationFailure() { setLastActivationFailure(std::nullopt); }

    // The Whisper model service, when there is one.
    std::shared_ptr<ModelServiceProtocol> modelService() const {
        return services_.modelService ? services_.modelService() : nullptr;
    }

    // Reads again whether the Parakeet engine holds a loaded recogniser (the Models page's
    // refresh).
    void refreshParakeetModelLoaded();
    void loadActiveFilename();
    void loadActiveEngine();
    // Loads Parakeet ("v3") unless the engine already holds it. Failures are logged; `done`
    // runs when the load has ended either way.
    void loadParakeetModel(std::function<void()> done = {});
    // Switches to `kind`; `file` is the Whisper model file (for Parakeet only part of the
    // activation id). A second activation while one runs is dropped. `done` runs when the
    // activation has ended or was dropped.
    void activate(TranscriptionEngineKind kind, const std::string& file,
                  std::function<void()> done = {});

  signals:
    void activeFilenameChanged();
    void activeEngineChanged(parlowen::TranscriptionEngineKind kind);
    void parakeetModelLoadedChanged(bool loaded);
    void parakeetLoadingChanged(bool loading);
    void activatingChanged(bool activating);
    void activatingIdChanged();
    void lastActivationFailureChanged();

  private:
    void unloadActiveEngine();
    void finishActivation(const std::function<void()>& done);
    void setActiveFilename(std::optional<std::string> file);
    void setActiveEngine(TranscriptionEngineKind kind);
    void setParakeetModelLoaded(bool loaded);
    void setParakeetLoading(bool loading);
    void setActivating(bool activating, std::optional<std::string> id);
    void setLastActivationFailure(std::optional<std::string> failure);
    // Logs the failure and publishes it.
    void fail(const std::string& message);
    void log(LogSinkLevel level, const std::string& message) const;

    std::optional<std::string> activeFilename_;
    TranscriptionEngineKind activeEngine_ = TranscriptionEngineKind::whisper;
    bool parakeetModelLoaded_ = false;
    bool parakeetLoading_ = false;
    bool activating_ = false;
    std::optional<std::string> activatingId_;
    std::optional<std::string> lastActivationFailure_;

    std::shared_ptr<platform::settings::UserDefaults> defaults_;
    Services services_;
    LogSink log_;
};

}  // namespace parlowen
