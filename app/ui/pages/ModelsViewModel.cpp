#include "ModelsViewModel.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "common/DecimalText.hpp"
#include "common/ErrorDescription.hpp"
#include "common/SupportPaths.hpp"
#include "models/ActiveModelManager.hpp"
#include "models/ModelServiceProtocol.hpp"
#include "quorvale/core/models/downloader.hpp"
#include "sonaveil/asr/AsrModels.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"

namespace parlowen {

namespace fs = std::filesystem;
namespace core = quorvale::core;

namespace {

// The page's own wording for a Whisper file it knows, matched by exact file name.
struct CatalogueText {
    const char* fileName;
    const char* name;
    const char* tagline;
    const char* speed;
};

constexpr CatalogueText kCatalogueTexts[] = {
    {"ggml-base.bin", "Base", "Lightest and quick — fine for short, clear notes.", "Fast"},
    {"ggml-small.bin", "Small", "Balanced accuracy and speed — a good everyday default.", "Medium"},
    {"ggml-large-v3-turbo.bin", "Large Turbo", "Highest accuracy, but the biggest and slowest.",
     "Slower"},
};

// Shown as a row's problem only for a model whose file is downloaded and undamaged and whose load
// is in the crash list.
constexpr const char* kCrashedText =
    "Loading this model ended Parlowen at the last launch, so Parlowen does not load it on its "
    "own. Activate it to try again.";

// Linear search over the table; returns nullptr for any file name the table lacks, and callers
// then fall back to the catalogue's description or the file name.
const CatalogueText* catalogueText(const std::string& fileName) {
    for (const auto& known : kCatalogueTexts) {
        if (fileName == known.fileName) return &known;
    }
    return nullptr;
}

// Builds the registry and activation key, for example "whisper:ggml-small.bin", in the same form
// as ManagedModel::id().
std::string whisperKey(const std::string& fileName) {
    return toRawValue(TranscriptionEngineKind::whisper) + ":" + fileName;
}

// Hands the core's reports on as fractions; the reports without a byte total (unpacking,
// verifying) keep the last fraction.
class ProgressHandler : public core::DownloadProgressCallback {
  public:
    explicit ProgressHandler(ModelDownloadRegistry::Progress progress)
        : progress_(std::move(progress)) {}
    // A report whose total is 0 would divide by zero, so it is dropped and the page keeps the last
    // fraction. For example, 50 of 200 bytes is passed on as 0.25.
    void on_progress(core::DownloadProgress progress) override {
        if (progress.total_bytes == 0) return;
        progress_(static_cast<double>(progress.downloaded_bytes) /
                  static_cast<double>(progress.total_bytes));
    }
    // Success and failure reach the page through the registry's onEnd, which sees download()
    // return or throw, so these two callbacks stay empty.
    void on_complete(std::string) override {}
    void on_error(std::string) override {}

  private:
    ModelDownloadRegistry::Progress progress_;
};

// Adapts the core downloader to WhisperModelFiles so that tests can supply another implementation.
class CoreModelFiles : public WhisperModelFiles {
  public:
    explicit CoreModelFiles(std::shared_ptr<core::ModelDownloader> downloader)
        : downloader_(std::move(downloader)) {}
    std::vector<core::ModelInfoWithStatus> availableModels() override {
        return downloader_->get_available_models();
    }
    void download(const std::string& name, std::shared_ptr<core::DownloadProgressCallback> callback,
                  std::stop_token stop) override {
        downloader_->download_model(name, std::move(callback), std::move(stop));
    }
    void remove(const std::string& name) override { downloader_->delete_model(name); }

  private:
    std::shared_ptr<core::ModelDownloader> downloader_;
};

// A function-local static that is empty until setStandardDownloaderForTesting fills it; it lives
// for the whole process.
std::function<std::shared_ptr<WhisperModelFiles>()>& standardDownloaderOverride() {
    static std::function<std::shared_ptr<WhisperModelFiles>()> makeDownloader;
    return makeDownloader;
}

}  // namespace

std::shared_ptr<WhisperModelFiles> coreModelFiles(
    std::shared_ptr<core::ModelDownloader> downloader) {
    return std::make_shared<CoreModelFiles>(std::move(downloader));
}

void ModelsViewModelDependencies::setStandardDownloaderForTesting(
    std::function<std::shared_ptr<WhisperModelFiles>()> makeDownloader) {
    standardDownloaderOverride() = std::move(makeDownloader);
}

// For example, ("v3") gives "Parakeet v3", "ggml-small.bin" gives "Small", and an unlisted Whisper
// file gives its file name unchanged.
std::string modelDisplayName(TranscriptionEngineKind engine, const std::string& identifier) {
    if (engine == TranscriptionEngineKind::parakeet) return "Parakeet " + identifier;
    const CatalogueText* known = catalogueText(identifier);
    return known ? known->name : identifier;
}

std::string ManagedModel::id() const { return toRawValue(engine) + ":" + identifier; }

// Uses binary megabytes. 141557760 bytes is exactly 135 MB and gives "135 MB". 1610612736 bytes is
// 1536 MB, which passes 1024, so it gives "1.5 GB" with one decimal. Below a gigabyte the value is
// rounded to a whole number of MB.
std::string modelSizeText(std::uint64_t bytes) {
    const double mb = static_cast<double>(bytes) / 1048576.0;
    if (mb >= 1024) return decimalText(mb / 1024, 1) + " GB";
    return std::to_string(static_cast<long long>(std::round(mb))) + " MB";
}

ModelsViewModelDependencies ModelsViewModelDependencies::standard() {
    ModelsViewModelDependencies deps;
    deps.whisperFolder = applicationSupportDirectory() / "models";
    // The override is looked up on every call, not when standard() runs, so an override set later
    // still applies to view models built from earlier dependencies.
    deps.makeDownloader = [folder = deps.whisperFolder]() -> std::shared_ptr<WhisperModelFiles> {
        if (const auto& override = standardDownloaderOverride()) return override();
        return std::make_shared<CoreModelFiles>(core::ModelDownloader::create(folder.string()));
    };
    deps.parakeetFolder =
        sonaveil::MLModelConfigurationUtils::defaultModelsDirectory(sonaveil::Repo::parakeetV3);
    deps.parakeetComplete = [](const fs::path& folder) {
        return sonaveil::AsrModels::modelsExist(folder, sonaveil::AsrModelVersion::v3);
    };
    // Parakeet is always fetched as version 3 with the int8 encoder. The library's progress
    // objects are reduced to their fraction.
    deps.downloadParakeet = [](bool force, const std::function<void(double)>& progress,
                               std::stop_token stop) {
        sonaveil::AsrModels::download(
            std::nullopt, force, sonaveil::AsrModelVersion::v3,
            sonaveil::ParakeetEncoderPrecision::int8,
            [progress](const sonaveil::DownloadUtils::DownloadProgress& p) {
                progress(p.fractionCompleted);
            },
            std::move(stop));
    };
    deps.isActivating = [](const std::string& id) {
        return ActiveModelManager::shared().activatingId() == id;
    };
    deps.crashedModels = [] {
        const auto service = ActiveModelManager::shared().modelService();
        return service ? service->crashedModels() : std::vector<std::string>{};
    };
    deps.forgetCrashedModel = [](const std::string& fileName) {
        if (const auto service = ActiveModelManager::shared().modelService())
            service->forgetCrashedModel(fileName);
    };
    deps.registry = &ModelDownloadRegistry::shared();
    return deps;
}

// A missing registry falls back to the process's registry, because downloadModel, downloadParakeet
// and refuseDeletionWhileBusy dereference it without checking. If the downloader fails to build,
// models stays empty and the error is set.
ModelsViewModel::ModelsViewModel(ModelsViewModelDependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)) {
    if (deps_.registry == nullptr) deps_.registry = &ModelDownloadRegistry::shared();
    setupDownloader();
    if (downloader) set(models, downloader->availableModels());
    set(parakeetDownloaded, parakeetComplete());
}

ModelsViewModel::~ModelsViewModel() = default;

bool ModelsViewModel::parakeetComplete() const {
    // An unset check counts as "not present".
    return deps_.parakeetComplete && deps_.parakeetComplete(deps_.parakeetFolder);
}

std::vector<ManagedModel> ModelsViewModel::managedModels() const {
    std::vector<ManagedModel> rows;
    // Room for one row per catalogue entry plus the Parakeet row, which is always appended last.
    rows.reserve(models.size() + 1);
    // The crash list is read once per call, not once per entry.
    const auto crashed = deps_.crashedModels ? deps_.crashedModels() : std::vector<std::string>{};
    for (const auto& entry : models) {
        ManagedModel row;
        row.engine = TranscriptionEngineKind::whisper;
        row.identifier = entry.file_name;
        // A damaged file never counts as downloaded, whatever the entry says: it is not offered
        // for activation.
        row.isDownloaded = entry.is_downloaded && !entry.damage;
        // Damage takes precedence, so a file that is both damaged and in the crash list shows only
        // the damage.
        if (entry.damage) {
            row.problem = "Damaged file: " + *entry.damage;
        } else if (row.isDownloaded &&
                   std::find(crashed.begin(), crashed.end(), entry.file_name) != crashed.end()) {
            row.problem = kCrashedText;
        }
        // Starts from the catalogue's description; a known file name overrides the name and adds a
        // tagline and speed.
        row.name = entry.description;
        std::string speed;
        if (const CatalogueText* known = catalogueText(entry.file_name)) {
            row.name = known->name;
            row.tagline = known->tagline;
            speed = known->speed;
        }
        // With a speed, the text reads like "135 MB · Fast"; without one, only the size text.
        row.meta = modelSizeText(entry.size) + (speed.empty() ? "" : " · " + speed);
        rows.push_back(std::move(row));
    }
    // The fields are, in order: engine, identifier, name, tagline, meta, isDownloaded,
    // recommended. This makes Parakeet the recommended row, with no problem text.
    rows.push_back({TranscriptionEngineKind::parakeet, "v3",
                    modelDisplayName(TranscriptionEngineKind::parakeet, "v3"),
                    "Multilingual · runs on the CPU.", "~500 MB · Very fast", parakeetDownloaded,
                    true});
    return rows;
}

void ModelsViewModel::setupDownloader() {
    try {
        // Any exception leaves downloader null. Every Whisper action checks for null and then does
        // nothing.
        downloader = deps_.makeDownloader ? deps_.makeDownloader() : nullptr;
    } catch (...) {
        downloader = nullptr;
        set(error, "Failed to initialize model downloader: " +
                       localizedErrorDescription(std::current_exception()));
    }
}

void ModelsViewModel::refresh(bool parakeet) {
    if (downloader) set(models, downloader->availableModels());
    if (parakeet) set(parakeetDownloaded, parakeetComplete());
}

void ModelsViewModel::downloadModel(const std::string& fileName) {
    // Only one Whisper download per view model at a time; a second request is ignored, not queued.
    if (!downloader || downloadingModel) return;
    set(downloadingModel, fileName);
    set(downloadProgress, 0.0);
    set(error, std::nullopt);
    // A copy of the shared pointer, so the job keeps this downloader alive even if setupDownloader
    // later replaces the member.
    auto files = downloader;
    ModelDownloadRegistry::Observer observer;
    observer.onProgress = [this](double fraction) { set(downloadProgress, fraction); };
    observer.onEnd = [this, fileName](const std::exception_ptr& failure) {
        // The ticket is dropped first on either outcome, so a later cancel finds nothing to
        // cancel.
        whisperTicket_.reset();
        if (failure) {
            set(error, "Download failed: " + localizedErrorDescription(failure));
            set(downloadingModel, std::nullopt);
            return;
        }
        // A freshly downloaded file clears any earlier crash note before the catalogue is
        // reloaded.
        if (deps_.forgetCrashedModel) deps_.forgetCrashedModel(fileName);
        set(downloadingModel, std::nullopt);
        if (downloader) set(models, downloader->availableModels());
    };
    // The job runs download(), which blocks until the file is in place or throws. The registry
    // passes its outcome to onEnd as a null or set exception_ptr.
    whisperTicket_ = deps_.registry->join(
        whisperKey(fileName),
        [files, fileName](const ModelDownloadRegistry::Progress& progress, std::stop_token stop) {
            files->download(fileName, std::make_shared<ProgressHandler>(progress), std::move(stop));
        },
        std::move(observer));
}

bool ModelsViewModel::refuseDeletionWhileBusy(const std::string& key) {
    // Both checks take the full key. A model being downloaded by another view model under the same
    // key is refused too.
    if (deps_.registry->isRunning(key)) {
        set(error, std::string("Failed to delete model: the model is being downloaded"));
        return true;
    }
    if (deps_.isActivating && deps_.isActivating(key)) {
        set(error, std::string("Failed to delete model: the model is being activated"));
        return true;
    }
    return false;
}

void ModelsViewModel::deleteModel(const std::string& fileName) {
    if (!downloader) return;
    const std::string key = whisperKey(fileName);
    if (refuseDeletionWhileBusy(key)) return;
    // If remove() throws, the catalogue is not reloaded and any crash note stays.
    try {
        downloader->remove(fileName);
    } catch (...) {
        set(error,
            "Failed to delete model: " + localizedErrorDescription(std::current_exception()));
        return;
    }
    if (deps_.forgetCrashedModel) deps_.forgetCrashedModel(fileName);
    set(models, downloader->availableModels());
}

void ModelsViewModel::downloadParakeet() {
    // Only one Parakeet download per view model at a time.
    if (parakeetDownloading) return;
    set(parakeetDownloading, true);
    set(parakeetProgress, 0.0);
    set(error, std::nullopt);
    ModelDownloadRegistry::Observer observer;
    // A NaN fraction is shown as complete; any other value is held to the range 0 to 1.
    observer.onProgress = [this](double fraction) {
        set(parakeetProgress, std::isnan(fraction) ? 1.0 : std::clamp(fraction, 0.0, 1.0));
    };
    observer.onEnd = [this](const std::exception_ptr& failure) {
        parakeetTicket_.reset();
        if (failure) {
            set(error, "Parakeet download failed: " + localizedErrorDescription(failure));
            set(parakeetDownloading, false);
            return;
        }
        set(parakeetDownloading, false);
        set(parakeetDownloaded, parakeetComplete());
    };
    // The job captures a copy of the dependencies, not this, so it reads only its own folder and
    // functions.
    const auto deps = deps_;
    parakeetTicket_ = deps_.registry->join(
        parakeetId,
        [deps](const ModelDownloadRegistry::Progress& progress, std::stop_token stop) {
            // A partial or damaged folder is fetched afresh; a complete one stays.
            std::error_code ec;
            // For example, a folder that exists but lacks files is forced, which clears it first.
            // A missing folder or a complete one is not forced.
            const bool force =
                fs::exists(deps.parakeetFolder, ec) && !deps.parakeetComplete(deps.parakeetFolder);
            deps.downloadParakeet(force, progress, std::move(stop));
        },
        std::move(observer));
}

void ModelsViewModel::deleteParakeet() {
    if (refuseDeletionWhileBusy(parakeetId)) return;
    std::error_code ec;
    // The error_code overload does not throw. The presence check still runs afterwards, so a
    // partly removed folder shows as not downloaded.
    fs::remove_all(deps_.parakeetFolder, ec);
    if (ec) set(error, "Failed to delete model: " + ec.message());
    set(parakeetDownloaded, parakeetComplete());
}

void ModelsViewModel::cancelWhisperDownload() {
    // cancel() withdraws this view model's request; the header says a transfer stops only when
    // nobody else waits for it.
    if (whisperTicket_) {
        whisperTicket_->cancel();
        whisperTicket_.reset();
    }
    set(downloadingModel, std::nullopt);
    set(downloadProgress, 0.0);
}

// parakeetDownloading is cleared only when a Parakeet request was pending. The Whisper state is
// always reset.
void ModelsViewModel::cancelDownloads() {
    cancelWhisperDownload();
    if (parakeetTicket_) {
        parakeetTicket_->cancel();
        parakeetTicket_.reset();
        set(parakeetDownloading, false);
    }
}

}  // namespace parlowen
