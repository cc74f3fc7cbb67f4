#pragma once
// The Parakeet engine: transcribes with the speech library's Parakeet TDT transcriber. Loading
// fetches the model set of a version into its default folder when it is missing (through the
// process's download registry, so it joins a fetch of the Models page rather than starting a
// second one), loads it and keeps a transcriber; each recording is decoded with a fresh decoder
// state. Used on the GUI thread; the library's work runs on background threads and completes on
// the GUI thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dictation/ParakeetEngineControl.hpp"

namespace sonaveil {
class AsrManager;
enum class AsrModelVersion : std::uint8_t;
}  // namespace sonaveil

namespace parlowen {

class ModelDownloadRegistry;

class ParakeetEngine final : public ParakeetEngineControl {
  public:
    static constexpr const char* modelNamePrefix = "Parakeet TDT 0.6b ";
    static constexpr int decoderLayers = 2;

    // Fetches go through `registry`, the process's when null.
    explicit ParakeetEngine(ModelDownloadRegistry* registry = nullptr);

    // The registry key of a version string's model set: "parakeet:v3", "parakeet:v2".
    static std::string downloadKey(const std::string& version);

    TranscriptionEngineKind kind() const override { return TranscriptionEngineKind::parakeet; }
    // True while a transcriber is held, also when its clean-up has not started yet.
    bool isModelLoaded() const override;
    // "Parakeet TDT 0.6b " followed by the version string of the last successful load.
    std::optional<std::string> modelName() const override;

    // `version` is "v2" or, for any other string, the multilingual "v3" set. An incomplete
    // folder of that version is deleted first. Fails with ParakeetEngineError::modelLoadFailed,
    // leaving the transcriber held before (if any) in place.
    void loadModel(const std::string& version, Completion<void> done) override;
    // Drops the transcriber at once; its clean-up runs in the background.
    void unloadModel() override;
    // Fails with ParakeetEngineError (modelNotLoaded, decoderStateAllocationFailed,
    // transcriptionFailed); the text comes back as the library gives it.
    void transcribe(std::vector<float> samples, Completion<std::string> done) override;

    bool isModelDownloaded(const std::string& version) const override;

    // The library's model version a version string selects: "v2" exactly, else v3.
    static sonaveil::AsrModelVersion modelVersion(const std::string& version);
    // The folder that holds (or will hold) the model set of a version string.
    static std::filesystem::path modelsDirectory(const std::string& version);

  private:
    // What background work hands back to; gone with the engine.
    struct State {
        std::shared_ptr<sonaveil::AsrManager> manager;
        std::optional<std::string> modelName;
    };
    std::shared_ptr<State> state_;
    ModelDownloadRegistry* registry_;
};

}  // namespace parlowen
