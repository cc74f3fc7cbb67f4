#pragma once
// The client of the model hub: listing a repository's files, fetching them into the local model
// folders, and loading the compiled models found there (with one cache-recovery retry).
// Every operation blocks the calling thread; each takes an optional stop token and ends with
// CancellationError when it is triggered.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ml/Model.hpp"
#include "net/HttpClient.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil {

class DownloadUtils {
  public:
    // The error of every hub operation; what() is the description users and logs see.
    class HuggingFaceDownloadError : public std::runtime_error {
      public:
        enum class Kind {
            rateLimited,
            downloadFailed,
            modelNotFound,
            htmlErrorResponse,
            invalidResponse,
            // A listing that names an unsafe path, or is deeper or larger than any model
            // repository; nothing of it is written.
            invalidListing,
        };

        static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
        static HuggingFaceDownloadError downloadFailed(std::string path,
                                                       std::exception_ptr underlying);
        static HuggingFaceDownloadError modelNotFound(std::string path);
        static HuggingFaceDownloadError htmlErrorResponse(std::string path, std::string snippet);
        static HuggingFaceDownloadError invalidResponse();
        static HuggingFaceDownloadError invalidListing(std::string path, std::string reason);

        Kind kind() const noexcept { return kind_; }
        int statusCode() const noexcept { return statusCode_; }
        const std::string& message() const noexcept { return message_; }
        const std::string& path() const noexcept { return path_; }
        const std::string& snippet() const noexcept { return snippet_; }
        std::exception_ptr underlying() const noexcept { return underlying_; }

      private:
        HuggingFaceDownloadError(Kind kind, const std::string& description);
        Kind kind_;
        int statusCode_ = 0;
        std::string message_;
        std::string path_;
        std::string snippet_;
        std::exception_ptr underlying_;
    };

    // An HTTP status outside 200-299, as the underlying error of downloadFailed.
    class HTTPStatusError : public std::runtime_error {
      public:
        explicit HTTPStatusError(int code);
        std::string_view domain() const noexcept { return "HTTP"; }
        int code() const noexcept { return code_; }

      private:
        int code_;
    };

    struct DownloadPhase {
        enum class Kind { downloading, compiling, listing };
        Kind kind = Kind::listing;
        int completedFiles = 0;  // downloading
        int totalFiles = 0;      // downloading
        std::string modelName;   // compiling

        static DownloadPhase downloading(int completed, int total) {
            return {Kind::downloading, completed, total, {}};
        }
        static DownloadPhase compiling(std::string model) {
            return {Kind::compiling, 0, 0, std::move(model)};
        }
        static DownloadPhase listing() { return {}; }
        bool operator==(const DownloadPhase&) const = default;
    };

    struct DownloadProgress {
        double fractionCompleted = 0;
        DownloadPhase phase;
    };

    struct DownloadConfig {
        double timeout = 1800;
    };
    static constexpr double defaultTimeout = 1800;

    // May be called from the calling thread only (the transfers run there), but callers must
    // not rely on that.
    using ProgressHandler = std::function<void(const DownloadProgress&)>;
    // Bytes written so far and bytes expected (-1 when unknown) of one file.
    using ByteProgress = std::function<void(std::int64_t written, std::int64_t expected)>;
    using SkipPredicate = std::function<bool(const std::string& path)>;

    // One file of a listing: its path from the repository root and its size (-1: not given).
    struct RepoFile {
        std::string path;
        std::int64_t size = -1;
        bool operator==(const RepoFile&) const = default;
    };

    struct FetchResult {
        std::vector<std::uint8_t> body;
        platform::net::ResponseHead response;
    };

    using LoadedModels = std::map<std::string, std::shared_ptr<platform::ml::Model>>;

    // --- Hub client ---

    // The process-wide client, made on first use with the proxies of the environment.
    static std::shared_ptr<platform::net::HttpClient> sharedSession();
    // Replaces the client (tests point it at a loopback server); null restores the default.
    static void setSharedSessionForTesting(std::shared_ptr<platform::net::HttpClient> session);
    // Answers every hub request in place of the client (fuzzing); null restores the client.
    using Transport = std::function<platform::net::ResponseHead(
        const std::string& url, const platform::net::GetHandlers& handlers)>;
    static void setTransportForTesting(Transport transport);

    // HF_TOKEN, else HUGGING_FACE_HUB_TOKEN, else HUGGINGFACEHUB_API_TOKEN: the first present.
    // It is sent only when not empty, only over https, and only to the hub's own host.
    static std::optional<std::string> huggingFaceToken();

    static void listRepoFiles(Repo repo, std::string_view startPath,
                              std::optional<std::string_view> subPath,
                              const std::vector<std::string>& requiredPrefixes,
                              std::vector<RepoFile>& result, std::stop_token stop = {});
    static void listSubdirectoryFiles(std::string_view folder, Repo repo,
                                      const SkipPredicate& shouldSkip,
                                      std::vector<RepoFile>& result, std::stop_token stop = {});

    // Fetches one listed file to `destination` through a temporary file beside it, which
    // replaces the destination only when the body is complete.
    static void downloadFile(Repo repo, const RepoFile& file,
                             const std::filesystem::path& destination,
                             const ByteProgress& progress = {}, std::stop_token stop = {});

    // Throws htmlErrorResponse when the body is an HTML page rather than the expected JSON.
    static void checkForHTMLErrorPage(std::string_view body, std::string_view path);

    static std::vector<std::uint8_t> fetchWithRetry(const std::string& url, std::string_view path,
                                                    int maxAttempts, double baseDelay,
                                                    std::stop_token stop = {});
    static FetchResult fetchData(const std::string& url, std::stop_token stop = {});

    // --- Repository download ---

    static void downloadRepo(Repo repo, const std::filesystem::path& to,
                             const std::optional<std::string>& variant = std::nullopt,
                             const ModelNames::NameSet& requiredModels = {},
                             const ProgressHandler& progressHandler = {},
                             std::stop_token stop = {});
    static void downloadSubdirectory(Repo repo, std::string_view subdirectory,
                                     const std::filesystem::path& to,
                                     const ProgressHandler& progressHandler = {},
                                     const SkipPredicate& shouldSkip = {},
                                     std::stop_token stop = {});

    // Creates root/relative, replacing plain files and links that stand where one of its
    // folders must be. Never looks above `root`, never follows a link below it.
    static void createDirectoryRemovingBlockingFile(const std::filesystem::path& root,
                                                    const std::filesystem::path& relative);

    // --- Model loading ---

    static LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                   const std::filesystem::path& directory,
                                   platform::ml::ComputeUnits computeUnits,
                                   const std::optional<std::string>& variant = std::nullopt,
                                   const ProgressHandler& progressHandler = {},
                                   std::stop_token stop = {});
    // loadModels; when that fails because the cached folder is missing or corrupt, deletes the
    // repository's folder and loads once more (which downloads it again). The recovery's own
    // lines go to `logger` when given (so they appear under the caller's category), else to
    // the hub's logger.
    static LoadedModels loadModelsWithCacheRecovery(
        Repo repo, const std::vector<std::string>& modelNames,
        const std::filesystem::path& directory, platform::ml::ComputeUnits computeUnits,
        const std::optional<std::string>& variant = std::nullopt,
        const ProgressHandler& progressHandler = {}, std::stop_token stop = {},
        const std::optional<AppLogger>& logger = std::nullopt);

    // Removes the default models folder and "~/.cache/sonaveil/Models"; never fails.
    static void clearAllModelCaches();
    // Removes directory / folderName(repo); never fails.
    static void clearModelCache(Repo repo, const std::filesystem::path& directory);
};

}  // namespace sonaveil
