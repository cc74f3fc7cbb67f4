// Whole-repository and folder downloads.
#include <sys/stat.h>

#include <algorithm>

#include "foundation/HubFiles.hpp"
#include "paths/Paths.hpp"
#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"

namespace sonaveil {

using Error = DownloadUtils::HuggingFaceDownloadError;

namespace {

// Listing sizes below zero count as zero bytes in totals and progress.
std::int64_t counted(std::int64_t size) { return std::max<std::int64_t>(size, 0); }

// Something is at the path; when the listing gives a size, it must be a plain file of exactly
// that size, else it counts as missing and is fetched again.
bool isPresent(const std::filesystem::path& path, std::int64_t listedSize) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (listedSize < 0) return true;
    return S_ISREG(info.st_mode) && info.st_size == listedSize;
}

// A zero-byte file is made through a temporary file committed by rename, with no network request.
void storeEmptyFile(const std::filesystem::path& destination) {
    hub::TemporaryFile file(destination.parent_path());
    file.commit(destination);
}

}  // namespace

// Passes replaceBlocking as true: a file or link standing where a folder is needed is deleted and
// replaced by a folder.
void DownloadUtils::createDirectoryRemovingBlockingFile(const std::filesystem::path& root,
                                                        const std::filesystem::path& relative) {
    hub::ensureDirectoryInside(root, relative, /*replaceBlocking=*/true);
}

// Lists the repo files under every required model's folder, fetches the ones not already present,
// reports progress from 0 to 0.5, then throws modelNotFound for any required model whose folder is
// still absent.
void DownloadUtils::downloadRepo(Repo repo, const std::filesystem::path& to,
                                 const std::optional<std::string>& variant,
                                 const ModelNames::NameSet& requiredModels,
                                 const ProgressHandler& progressHandler, std::stop_token stop) {
    const std::string folder = folderName(repo);
    hub::logger().info("Downloading " + folder + " from HuggingFace...");
    const std::filesystem::path repoFolder = to / folder;
    platform::paths::createPrivateDirectories(repoFolder);

    ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(requiredModels.begin(), requiredModels.end());
    const auto sub = subPath(repo);
    std::vector<std::string> prefixes;
    for (const std::string& name : required) {
        // Each prefix ends with a slash: sub "s" and name "m" give "s/m/", and with no sub just
        // "m/".
        prefixes.push_back(sub ? std::string(*sub) + "/" + name + "/" : name + "/");
    }

    if (progressHandler) progressHandler({0, DownloadPhase::listing()});
    std::vector<RepoFile> files;
    listRepoFiles(repo, sub.value_or(""), sub, prefixes, files, stop);
    const int count = static_cast<int>(files.size());
    hub::logger().info("Found " + std::to_string(count) + " files to download");

    std::int64_t totalBytes = 0;
    // The total is taken once from the listing, so already-present files are part of it.
    for (const RepoFile& f : files) totalBytes += counted(f.size);
    std::int64_t bytesDone = 0;

    for (int i = 0; i < count; ++i) {
        checkCancellation(stop);
        const RepoFile& file = files[static_cast<std::size_t>(i)];
        std::string local = file.path;
        if (sub) {
            const std::string prefix = std::string(*sub) + "/";
            // Strips the sub-folder so models sit directly under repoFolder: with sub "s",
            // "s/m/x.bin" is stored as "m/x.bin".
            if (local.starts_with(prefix)) local.erase(0, prefix.size());
        }
        const std::filesystem::path destination = repoFolder / local;
        // Skipped files still add their size to bytesDone, so progress stays proportional to the
        // whole listing.
        if (isPresent(destination, file.size)) {
            bytesDone += counted(file.size);
            continue;
        }
        createDirectoryRemovingBlockingFile(repoFolder, std::filesystem::path(local).parent_path());
        // Empty files skip the byte callback, the periodic log and the progress report after the
        // download.
        if (file.size == 0) {
            storeEmptyFile(destination);
            continue;
        }
        ByteProgress byteProgress;
        if (progressHandler) {
            // The callback reads bytesDone by reference and caps at 0.5: with 1000 total bytes,
            // 400 already done and 200 written, it reports 0.3.
            byteProgress = [&, i](std::int64_t written, std::int64_t) {
                if (totalBytes <= 0) return;
                const double fraction =
                    std::min(0.5, 0.5 * static_cast<double>(bytesDone + written) /
                                      static_cast<double>(totalBytes));
                progressHandler({fraction, DownloadPhase::downloading(i, count)});
            };
        }
        downloadFile(repo, file, destination, byteProgress, stop);
        bytesDone += counted(file.size);
        // Logs after every tenth downloaded file and after the last index.
        if ((i + 1) % 10 == 0 || i == count - 1) {
            hub::logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) +
                               " files");
        }
        if (progressHandler) {
            // Without any known sizes, progress falls back to file count: the third of six files
            // reports 0.5 * 3 / 6 = 0.25.
            const double fraction = totalBytes > 0 ? 0.5 * static_cast<double>(bytesDone) /
                                                         static_cast<double>(totalBytes)
                                                   : 0.5 * static_cast<double>(i + 1) / count;
            progressHandler({fraction, DownloadPhase::downloading(i + 1, count)});
        }
    }

    for (const std::string& name : required) {
        if (!hub::existsNoFollow(repoFolder / name)) throw Error::modelNotFound(name);
    }
    hub::logger().info("Downloaded all required models for " + folder);
}

// Fetches the listed files of one repo sub-folder into `to`, keeping each listed path unchanged;
// shouldSkip goes to the listing. Progress here spans the whole range 0 to 1, and a file blocking
// a needed folder makes ensureDirectoryInside throw ENOTDIR instead of being removed.
void DownloadUtils::downloadSubdirectory(Repo repo, std::string_view subdirectory,
                                         const std::filesystem::path& to,
                                         const ProgressHandler& progressHandler,
                                         const SkipPredicate& shouldSkip, std::stop_token stop) {
    const std::string folder(subdirectory);
    if (progressHandler) progressHandler({0, DownloadPhase::listing()});
    std::vector<RepoFile> files;
    listSubdirectoryFiles(folder, repo, shouldSkip, files, stop);
    const int count = static_cast<int>(files.size());
    hub::logger().info("Found " + std::to_string(count) + " files in " + folder);
    if (progressHandler) {
        // With no files, 1.0 is reported at once and the loop never runs, so report never divides
        // by zero.
        progressHandler({count > 0 ? 0.0 : 1.0, DownloadPhase::downloading(0, count)});
    }
    // Reports the file fraction done: 3 of 12 files gives 0.25.
    const auto report = [&](int done) {
        if (progressHandler) {
            progressHandler(
                {static_cast<double>(done) / count, DownloadPhase::downloading(done, count)});
        }
    };

    for (int i = 0; i < count; ++i) {
        checkCancellation(stop);
        const RepoFile& file = files[static_cast<std::size_t>(i)];
        const std::filesystem::path destination = to / file.path;
        if (isPresent(destination, file.size)) {
            report(i + 1);
            continue;
        }
        hub::ensureDirectoryInside(to, std::filesystem::path(file.path).parent_path(),
                                   /*replaceBlocking=*/false);
        if (file.size == 0) {
            storeEmptyFile(destination);
        } else {
            // No byte-level callback is given; progress moves only per file.
            downloadFile(repo, file, destination, {}, stop);
        }
        report(i + 1);
        // Logs after every fifth file and after the last.
        if ((i + 1) % 5 == 0 || i == count - 1) {
            hub::logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) +
                               " " + folder + " files");
        }
    }
    hub::logger().info("Downloaded " + folder + " from " + folderName(repo));
}

}  // namespace sonaveil
