#pragma once
// The Whisper model service as the view models and the active model manager see it. Used on
// the GUI thread; operations complete there.
#include <QObject>

#include <optional>
#include <string>
#include <vector>

#include "threads/Outcome.hpp"

namespace parlowen {

class ModelServiceProtocol : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isModelLoaded READ isModelLoaded NOTIFY isModelLoadedChanged)
    Q_PROPERTY(bool isLoadingModel READ isLoadingModel NOTIFY isLoadingModelChanged)

  public:
    explicit ModelServiceProtocol(QObject* parent = nullptr) : QObject(parent) {}
    ~ModelServiceProtocol() override = default;

    virtual bool isModelLoaded() const = 0;
    virtual std::optional<std::string> loadedModelName() const = 0;
    virtual bool isLoadingModel() const = 0;
    // The file name of the model being loaded; none while no load runs.
    virtual std::optional<std::string> loadingModelName() const = 0;
    // File names of the downloaded catalogue models.
    virtual const std::vector<std::string>& availableModels() const = 0;

    // Models whose load was running when Parlowen ended, at an earlier launch, and that have
    // not been loaded since: the launch does not load them again on its own.
    virtual const std::vector<std::string>& crashedModels() const {
        static const std::vector<std::string> none;
        return none;
    }
    // The model's file was deleted or downloaded anew: how an earlier load of it ended says
    // nothing about the file there now.
    virtual void forgetCrashedModel(const std::string& /*name*/) {}

    // Whether `name` is a catalogue model file present in the models folder: the only names
    // a load accepts.
    virtual bool canLoadModel(const std::string& name) const = 0;
    // Loads the model file `name` of the models folder into the processor. Fails with the
    // core's error, or ModelServiceError when it was refused (another load runs, not a
    // downloaded model) or superseded before it finished.
    virtual void loadModel(const std::string& name, Completion<void> done) = 0;
    // Unloads the processor and reports nothing loaded; a load still running is superseded.
    virtual void unloadModel() = 0;
    virtual void refreshAvailableModels() = 0;
    // Loads the model saved as last loaded, when it is downloaded and its last load did not end
    // the process. `done` receives the load's outcome (success when there was nothing to load);
    // the launch ignores it.
    virtual void restoreSavedModel(Completion<void> done) = 0;

  signals:
    void isModelLoadedChanged(bool loaded);
    void loadedModelNameChanged();
    void isLoadingModelChanged(bool loading);
    void loadingModelNameChanged();
    void availableModelsChanged();
};

}  // namespace parlowen
