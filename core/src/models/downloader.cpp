#include "quorvale/core/models/downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "audio/whisper_model_layout.hpp"
#include "call.hpp"
#include "models/file_io.hpp"
#include "models/url_policy_internal.hpp"
#include "net/HttpClient.hpp"
#include "net/HttpStatus.hpp"
#include "paths/Paths.hpp"
#include "quorvale/core/audio/whisper_model_file.hpp"
#include "quorvale/core/models/url_policy.hpp"
#include "quorvale/core/runtime.hpp"

namespace quorvale::core {

namespace {

namespace fs = std::filesystem;
namespace net = platform::net;

constexpr std::string_view kTarget = "quorvale_core::models::downloader";
constexpr std::uint64_t kProgressStep = 1000000;

using detail::osError;

std::string joinPath(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Catalogue names become paths in the models folder, so each must be one plain component.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

const TranscriptionModelConfig& findEntry(const std::string& name) {
    const TranscriptionModelConfig* entry = find_catalogue_model(name);
    if (entry == nullptr) throw CoreError::modelNotFound(fmt::format("Unknown model: {}", name));
    for (const std::string& part : {entry->filename, entry->encoder_filename.value_or("-")}) {
        if (!isPlainName(part)) {
            throw CoreError::invalidConfig(fmt::format("Invalid file name in catalogue: {}", part));
        }
    }
    return *entry;
}

enum class Presence { Absent, Present, NotAModel, Damaged };

// What is at a model's path: absent, a sound model, something that is no ggml model at all, or
// a ggml model that whisper.cpp could not load safely, with the check's reason.
struct Found {
    Presence presence = Presence::Absent;
    std::optional<std::string> problem;
};

constexpr std::string_view kNotRegular = "the model is not a regular file";

// How much of a model file a check reads: its layout (headers, vocabulary, where each tensor
// lies), or every stored value as well, a read of the whole file.
enum class Depth { layout, values };

// The check of the model file; a file that does not even start like a ggml model is told apart
// from a damaged one. Listing the models folder checks the layout only, so a listing never reads
// gigabytes; a finished download is checked to the values, as a load is.
Found checkModel(const std::string& path, Depth depth) {
    std::optional<platform::files::RegularFile> file;
    try {
        file.emplace(detail::openRegularFile(path));
    } catch (const std::system_error& e) {
        if (detail::isNotRegularFile(e)) return {Presence::NotAModel, std::string(kNotRegular)};
        return {Presence::NotAModel,
                fmt::format("the file cannot be read: {}", osError(e.code().value()))};
    }
    try {
        if (depth == Depth::values)
            detail::checkWhisperModel(file->descriptor(), file->size());
        else
            detail::checkWhisperModelLayout(file->descriptor(), file->size());
        return {Presence::Present, std::nullopt};
    } catch (const WhisperModelFileError& e) {
        return {e.isGgmlFile() ? Presence::Damaged : Presence::NotAModel, e.message()};
    }
}

// whisper.cpp here runs without Core ML, so the model file alone makes a model usable; a file
// placed by hand counts once it is a regular file that passes the full check of a ggml model.
// A Core ML encoder folder beside it is neither needed nor looked at.
Found presence(const std::string& dir, const TranscriptionModelConfig& entry) {
    const std::string path = joinPath(dir, entry.filename);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    if (!S_ISREG(info.st_mode)) return {Presence::NotAModel, std::string(kNotRegular)};
    return checkModel(path, Depth::layout);
}

// The presence of every catalogue entry, taken under the lock; none when it is poisoned.
std::optional<std::vector<Found>> catalogueStates(
    PoisonMutex& mutex, const std::string& dir,
    const std::vector<TranscriptionModelConfig>& catalogue) {
    return withLockOr(
        mutex, [] { return std::optional<std::vector<Found>>(); },
        [&] {
            std::vector<Found> found;
            for (const auto& entry : catalogue) found.push_back(presence(dir, entry));
            return std::optional<std::vector<Found>>(std::move(found));
        });
}

// Logged by the caller once the lock is released.
void logPresence(const Found& found, const TranscriptionModelConfig& entry) {
    if (found.presence == Presence::NotAModel) {
        QC_DEBUG(kTarget, "Model {} exists but is not a ggml model file", entry.filename);
    } else if (found.presence == Presence::Damaged) {
        QC_DEBUG(kTarget, "Model {} exists but is damaged: {}", entry.filename, *found.problem);
    }
}

std::string randomSuffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{:016x}", generator());
}

// A file written under a hidden temporary name beside its final place, so that nothing
// half-written ever carries a name that counts as downloaded. Removed unless installed.
class PendingFile {
  public:
    static PendingFile create(const std::string& dir, const std::string& finalName) {
        for (;;) {
            std::string path = joinPath(dir, "." + finalName + "." + randomSuffix() + ".part");
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) return PendingFile(std::move(path), fd);
            if (errno != EEXIST) {
                // Named by the file the caller asked for, not the hidden name it is written under.
                throw CoreError::ioError(fmt::format("Failed to create file '{}': {}",
                                                     joinPath(dir, finalName), osError(errno)));
            }
        }
    }
    PendingFile(PendingFile&& other) noexcept
        : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    const std::string& path() const noexcept { return path_; }

    void write(std::string_view data) {
        if (const int error = detail::writeFully(fd_, data)) {
            throw CoreError::ioError(fmt::format("Failed to write to file: {}", osError(error)));
        }
    }

    void close() {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0) {
            throw CoreError::ioError(fmt::format("Failed to write to file: {}", osError(errno)));
        }
    }

    // Gives the file its final name (replacing what was there).
    void install(const std::string& finalPath) {
        close();
        if (::rename(path_.c_str(), finalPath.c_str()) != 0) {
            throw CoreError::ioError(
                fmt::format("Failed to create file '{}': {}", finalPath, osError(errno)));
        }
        path_.clear();
    }

  private:
    PendingFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_;
};

// One HTTPS GET streamed into a pending file. Each request, the first and every redirect hop,
// must pass the address policy on the address the transfer reads before it is fetched. With a
// receiver, progress goes out per 1,000,000 bytes and at the end.
PendingFile download_file(net::HttpClient& client, const std::string& url, const std::string& dir,
                          const std::string& finalName, DownloadProgressCallback* receiver,
                          const std::stop_token& stop) {
    std::optional<PendingFile> file;
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t lastReported = 0;
    net::GetHandlers handlers;
    handlers.checkAddress = [](const net::FetchAddress& next) { validate_fetch_address(next); };
    handlers.shouldStop = [&stop] { return stop.stop_requested(); };
    handlers.onHead = [&](const net::ResponseHead& head) {
        if (head.status < 200 || head.status > 299) return false;
        total = head.contentLength.value_or(0);
        file.emplace(PendingFile::create(dir, finalName));
        return true;
    };
    handlers.onBody = [&](std::string_view chunk) {
        file->write(chunk);
        downloaded += chunk.size();
        if (receiver != nullptr && downloaded - lastReported >= kProgressStep) {
            receiver->on_progress(DownloadProgress::downloading(downloaded, total));
            lastReported = downloaded;
        }
    };

    net::ResponseHead head;
    try {
        head = client.get(url, handlers);
    } catch (const net::AddressRefused& e) {
        throw address_refused_error(e);
    } catch (const net::TransferCancelled&) {
        throw CoreError::cancelled("Download cancelled");
    } catch (const net::TransferError& e) {
        if (e.bodyStarted()) {
            throw CoreError::downloadFailed(fmt::format("Failed to read chunk: {}", e.what()));
        }
        throw CoreError::downloadFailed(fmt::format("HTTP request failed: {}", e.what()));
    }
    if (head.status < 200 || head.status > 299) {
        throw CoreError::downloadFailed(
            fmt::format("HTTP error: {}", net::statusText(head.status)));
    }
    if (!file) throw CoreError::downloadFailed("HTTP request failed: no response body");
    // A body cut short counts as a failed read even when the connection closed cleanly.
    if (head.contentLength && downloaded != *head.contentLength) {
        throw CoreError::downloadFailed(
            fmt::format("Failed to read chunk: body ended after {} of {} bytes", downloaded,
                        *head.contentLength));
    }
    if (receiver != nullptr) {
        receiver->on_progress(
            DownloadProgress::downloading(downloaded, total == 0 ? downloaded : total));
    }
    file->close();
    return std::move(*file);
}

}  // namespace

ModelDownloader::ModelDownloader(Private, std::string models_dir,
                                 std::shared_ptr<platform::net::HttpClient> client)
    : models_dir_(std::move(models_dir)), client_(std::move(client)) {}

ModelDownloader::~ModelDownloader() = default;

std::shared_ptr<ModelDownloader> ModelDownloader::create(const std::string& models_dir) {
    return make(models_dir, nullptr);
}

std::shared_ptr<ModelDownloader> ModelDownloader::createForTesting(const std::string& models_dir,
                                                                   const TestNetwork& network) {
    return make(models_dir, &network);
}

std::shared_ptr<ModelDownloader> ModelDownloader::make(const std::string& models_dir,
                                                       const TestNetwork* network) {
    return detail::runOperation(kTarget, "new", [&] {
        if (models_dir.empty()) {
            throw CoreError::invalidArgument("Models directory path cannot be empty");
        }
        if (models_dir.front() != '/') {
            throw CoreError::invalidArgument(
                fmt::format("Models directory must be an absolute path, got: {}", models_dir));
        }
        if (!exists(models_dir)) {
            try {
                platform::paths::createPrivateDirectories(models_dir);
            } catch (const std::system_error& e) {
                throw CoreError::ioError(fmt::format("Failed to create models directory '{}': {}",
                                                     models_dir, e.code().message()));
            }
            QC_INFO(kTarget, "Created models directory: {}", models_dir);
        }
        std::error_code ec;
        if (!fs::is_directory(models_dir, ec)) {
            throw CoreError::invalidArgument(
                fmt::format("Models path exists but is not a directory: {}", models_dir));
        }

        net::ClientOptions options;
        options.connectTimeout = std::chrono::seconds(30);
        options.keepAliveIdle = std::chrono::seconds(60);
        options.maxIdleConnections = 2;
        // In place of a fixed limit on a whole transfer: a model of gigabytes on a slow link
        // must finish, a stalled one must not hang for ever.
        options.lowSpeedBytes = 1024;
        options.lowSpeedTime = std::chrono::seconds(120);
        options.maxRedirects = 10;
        if (network != nullptr) {
            options.connectTo = network->connectTo;
            options.caFile = network->caFile;
        }
        std::shared_ptr<net::HttpClient> client;
        try {
            client = net::HttpClient::create(options);
        } catch (const std::exception& e) {
            throw CoreError::internalError(
                fmt::format("Failed to create HTTP client: {}", e.what()));
        }
        auto downloader =
            std::make_shared<ModelDownloader>(Private{}, models_dir, std::move(client));
        QC_INFO(kTarget, "ModelDownloader initialized with directory: {}", models_dir);
        return downloader;
    });
}

std::string ModelDownloader::download_model(const std::string& name,
                                            std::shared_ptr<DownloadProgressCallback> callback,
                                            std::stop_token stop) {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "download_model", [&] {
        const TranscriptionModelConfig& entry = findEntry(name);
        const std::string dir = withLock(mutex_, [&] { return models_dir_; });
        const std::string modelPath = joinPath(dir, entry.filename);

        const Found present = presence(dir, entry);
        logPresence(present, entry);
        if (present.presence == Presence::Present) {
            QC_INFO(kTarget, "Model already downloaded: {}", entry.filename);
            if (callback) callback->on_complete(modelPath);
            return modelPath;
        }
        validate_download_url(entry.download_url);
        auto client = withLock(mutex_, [&] { return client_; });

        // The body: runs on the core's run time, driven by this thread, so every callback
        // call happens here before the call returns.
        return Runtime::shared().blockOn([&](Runtime&) {
            QC_INFO(kTarget, "Downloading model: {} from {}", entry.filename, entry.download_url);
            PendingFile model = download_file(*client, entry.download_url, dir, entry.filename,
                                              callback.get(), stop);

            // A stop that came after the last transfer still leaves nothing behind.
            if (stop.stop_requested()) throw CoreError::cancelled("Download cancelled");
            // Only a file whisper.cpp can read gets the model's name.
            if (callback) callback->on_progress(DownloadProgress::verifying());
            const Found downloaded = checkModel(model.path(), Depth::values);
            if (downloaded.presence == Presence::NotAModel) {
                throw CoreError::downloadFailed(
                    fmt::format("Downloaded file is not a ggml model: {}", entry.filename));
            }
            if (downloaded.presence == Presence::Damaged) {
                throw CoreError::downloadFailed(fmt::format("Downloaded model {} is damaged: {}",
                                                            entry.filename, *downloaded.problem));
            }
            model.install(modelPath);
            QC_INFO(kTarget, "Model download complete: {}", modelPath);
            if (callback) callback->on_complete(modelPath);
            return modelPath;
        });
    });
}

void ModelDownloader::delete_model(const std::string& name) {
    auto self = shared_from_this();
    detail::runOperation(kTarget, "delete_model", [&] {
        std::vector<std::string> removed;
        withLock(mutex_, [&] {
            const TranscriptionModelConfig& entry = findEntry(name);
            const std::string modelPath = joinPath(models_dir_, entry.filename);
            if (exists(modelPath)) {
                std::error_code ec;
                fs::remove(modelPath, ec);
                if (ec) {
                    throw CoreError::ioError(fmt::format("Failed to delete model file '{}': {}",
                                                         entry.filename, ec.message()));
                }
                removed.push_back(fmt::format("Deleted model file: {}", entry.filename));
            }
            if (entry.encoder_filename) {
                const std::string encoderDir = joinPath(models_dir_, *entry.encoder_filename);
                if (exists(encoderDir)) {
                    std::error_code ec;
                    fs::remove_all(encoderDir, ec);
                    if (ec) {
                        throw CoreError::ioError(
                            fmt::format("Failed to delete encoder directory '{}': {}",
                                        *entry.encoder_filename, ec.message()));
                    }
                    removed.push_back(
                        fmt::format("Deleted encoder directory: {}", *entry.encoder_filename));
                }
            }
        });
        for (const std::string& line : removed) QC_INFO(kTarget, "{}", line);
    });
}

std::vector<ModelInfoWithStatus> ModelDownloader::get_available_models() {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "get_available_models", [&] {
        const auto& catalogue = models_catalogue();
        const auto states = catalogueStates(mutex_, models_dir_, catalogue);
        std::vector<ModelInfoWithStatus> models;
        if (!states) {
            QC_ERROR(kTarget, "Mutex poisoned in get_available_models");
            return models;
        }
        for (std::size_t i = 0; i < catalogue.size(); ++i) {
            const auto& entry = catalogue[i];
            logPresence((*states)[i], entry);
            const Found& found = (*states)[i];
            models.push_back({entry.filename, entry.download_url,
                              static_cast<std::uint64_t>(entry.size_mb) * 1000000,
                              entry.description, found.presence == Presence::Present,
                              found.problem});
        }
        return models;
    });
}

bool ModelDownloader::has_any_transcription_model() {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "has_any_transcription_model", [&] {
        const auto& catalogue = models_catalogue();
        auto found = withLockOr(
            mutex_, [] { return std::optional<bool>(); },
            [&] {
                for (const auto& entry : catalogue) {
                    if (presence(models_dir_, entry).presence == Presence::Present) {
                        return std::optional<bool>(true);
                    }
                }
                return std::optional<bool>(false);
            });
        if (!found) QC_ERROR(kTarget, "Mutex poisoned in has_any_transcription_model");
        return found.value_or(false);
    });
}

bool ModelDownloader::is_model_downloaded(const std::string& name) {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "is_model_downloaded", [&] {
        const TranscriptionModelConfig* entry = find_catalogue_model(name);
        auto state = withLockOr(
            mutex_, [] { return std::optional<Found>(); },
            [&] {
                return std::optional<Found>(entry == nullptr ? Found{}
                                                             : presence(models_dir_, *entry));
            });
        if (!state) {
            QC_ERROR(kTarget, "Mutex poisoned in is_model_downloaded");
            return false;
        }
        if (entry == nullptr) {
            QC_WARN(kTarget, "Unknown model name: {}", name);
            return false;
        }
        logPresence(*state, *entry);
        return state->presence == Presence::Present;
    });
}

std::vector<std::string> ModelDownloader::list_downloaded_models() {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "list_downloaded_models", [&] {
        const auto& catalogue = models_catalogue();
        const auto states = catalogueStates(mutex_, models_dir_, catalogue);
        std::vector<std::string> names;
        if (!states) {
            QC_ERROR(kTarget, "Mutex poisoned in list_downloaded_models");
            return names;
        }
        for (std::size_t i = 0; i < catalogue.size(); ++i) {
            logPresence((*states)[i], catalogue[i]);
            if ((*states)[i].presence == Presence::Present) names.push_back(catalogue[i].filename);
        }
        return names;
    });
}

}  // namespace quorvale::core
