#pragma once
// The state behind the Models page and the onboarding's model step: the Whisper catalogue with
// what is on disk, the Parakeet set, their downloads and deletions, and the display rows. The
// page and the onboarding each own one. GUI thread only.
#include <QObject>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "models/ModelDownloadRegistry.hpp"
#include "models/TranscriptionEngineKind.hpp"
#include "quorvale/core/types.hpp"

namespace quorvale::core {
class ModelDownloader;
}

namespace parlowen {

// One display row of the Models page.
struct ManagedModel {
    TranscriptionEngineKind engine = TranscriptionEngineKind::whisper;
    std::string identifier;  // Whisper: the file name; Parakeet: "v3"
    std::string name;
    std::string tagline;
    std::string meta;
    bool isDownloaded = false;
    bool recommended = false;
    // Why the model cannot be used as it is, for its card: its file is damaged (then it does
    // not count as downloaded), or loading it ended Parlowen at an earlier launch.
    std::string problem;

    // "whisper:ggml-base.bin", "parakeet:v3": the form of the activation key.
    std::string id() const;
    bool operator==(const ManagedModel&) const = default;
};

// The size text of a catalogue entry: "135 MB", "1.5 GB".
std::string modelSizeText(std::uint64_t bytes);

// A model's name as its card on the Models page shows it: "Small", "Large Turbo", "Parakeet
// v3". `identifier` as in ManagedModel; a Whisper file the page has no name for is named by
// its file name.
std::string modelDisplayName(TranscriptionEngineKind engine, const std::string& identifier);

// The Whisper model files the page works on; the core's downloader in the application.
class WhisperModelFiles {
  public:
    virtual ~WhisperModelFiles() = default;
    virtual std::vector<quorvale::core::ModelInfoWithStatus> availableModels() = 0;
    // Blocks until the file is in place; throws on failure or when stopped.
    virtual void download(const std::string& name,
                          std::shared_ptr<quorvale::core::DownloadProgressCallback> callback,
                          std::stop_token stop) = 0;
    virtual void remove(const std::string& name) = 0;
};

struct ModelsViewModelDependencies {
    // Creates the Whisper downloader; throws when it cannot.
    std::function<std::shared_ptr<WhisperModelFiles>()> makeDownloader;
    std::filesystem::path parakeetFolder;
    // Where the Whisper model files lie, shown so that a file can be placed there by hand.
    std::filesystem::path whisperFolder;
    // Every file of the Parakeet set is in the folder.
    std::function<bool(const std::filesystem::path&)> parakeetComplete;
    // Fetches the Parakeet set into the folder, removing it first when `force`. Blocks.
    std::function<void(bool force, const std::function<void(double)>& progress,
                       std::stop_token stop)>
        downloadParakeet;
    // Whether the model with this key is being activated right now.
    std::function<bool(const std::string& id)> isActivating;
    // The Whisper models whose load ended Parlowen at an earlier launch (the model service's).
    std::function<std::vector<std::string>()> crashedModels;
    // Drops that note for a Whisper model whose file was deleted or downloaded anew.
    std::function<void(const std::string& fileName)> forgetCrashedModel;
    ModelDownloadRegistry* registry = nullptr;

    // The application's: the core downloader over the support folder's "models", the speech
    // library's Parakeet folder, the process's registry and model manager.
    static ModelsViewModelDependencies standard();
    // Tests only: the Whisper downloader standard() makes from now on (the core one when
    // empty), so a whole window can be pointed at a loopback server.
    static void setStandardDownloaderForTesting(
        std::function<std::shared_ptr<WhisperModelFiles>()> makeDownloader);
};

// The core library's downloader as the view model's Whisper model files.
std::shared_ptr<WhisperModelFiles> coreModelFiles(
    std::shared_ptr<quorvale::core::ModelDownloader> downloader);

class ModelsViewModel : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* parakeetId = "parakeet:v3";

    explicit ModelsViewModel(
        ModelsViewModelDependencies dependencies = ModelsViewModelDependencies::standard(),
        QObject* parent = nullptr);
    ~ModelsViewModel() override;

    // Published state; each assignment emits changed().
    std::vector<quorvale::core::ModelInfoWithStatus> models;
    std::optional<std::string> downloadingModel;
    double downloadProgress = 0;
    std::optional<std::string> error;
    bool parakeetDownloaded = false;
    bool parakeetDownloading = false;
    double parakeetProgress = 0;
    std::shared_ptr<WhisperModelFiles> downloader;

    std::vector<ManagedModel> managedModels() const;
    const std::filesystem::path& whisperFolder() const { return deps_.whisperFolder; }

    void setupDownloader();
    void downloadModel(const std::string& fileName);
    void deleteModel(const std::string& fileName);
    void downloadParakeet();
    void deleteParakeet();
    // Withdraws this view model's requests; a transfer nobody else waits for stops.
    void cancelDownloads();
    // The same for the Whisper download alone; the progress goes back to 0.
    void cancelWhisperDownload();

    // The page's refresh: the catalogue from the downloader, and (with `parakeet`) the
    // Parakeet set's presence on disk.
    void refresh(bool parakeet = true);
    void dismissError() { set(error, std::nullopt); }

  signals:
    void changed();

  private:
    template <typename T, typename V>
    void set(T& field, V&& value) {
        field = std::forward<V>(value);
        emit changed();
    }
    bool parakeetComplete() const;
    // Sets the error and answers true while the model downloads or is being activated.
    bool refuseDeletionWhileBusy(const std::string& key);

    ModelsViewModelDependencies deps_;
    std::unique_ptr<ModelDownloadRegistry::Ticket> whisperTicket_;
    std::unique_ptr<ModelDownloadRegistry::Ticket> parakeetTicket_;
};

}  // namespace parlowen
