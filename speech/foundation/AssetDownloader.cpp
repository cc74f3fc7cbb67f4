/*
 * Downloads remote assets over an HttpClient. The body is either kept in memory or streamed to a
 * temporary file beside the destination, then handed to a writer or mover that puts it in place.
 * fetch installs address and peer checks, a stop callback and an optional byte limit. checkStatus
 * turns non-success statuses into Error values, and ensure picks the data path or the file path
 * from the descriptor's transfer mode.
 */
#include "sonaveil/foundation/AssetDownloader.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "foundation/HubFiles.hpp"
#include "foundation/HubHosts.hpp"
#include "net/Url.hpp"
#include "paths/Paths.hpp"
#include "sonaveil/foundation/Cancellation.hpp"

namespace sonaveil {

namespace {

struct Fetched {
    platform::net::ResponseHead head;
    std::vector<std::uint8_t> body;
    std::optional<hub::TemporaryFile> file;
};

// Any 2xx status counts as success.
bool isSuccess(long status) { return status >= 200 && status <= 299; }

// Fetches the address; a success body goes to memory or, with `folder`, to a temporary file
// there. Other bodies are not read. A success body over `byteLimit` fails before any of it is
// kept: at once when Content-Length announces it, else when the count passes the limit.
Fetched fetch(platform::net::HttpClient& session, const std::string& url,
              const std::filesystem::path* folder, const std::stop_token& stop,
              const std::string& description, std::optional<std::uint64_t> byteLimit) {
    checkCancellation(stop);
    Fetched result;
    std::uint64_t received = 0;
    platform::net::GetHandlers handlers;
    handlers.checkAddress = hub::hopCheck();
    handlers.checkPeer = hub::peerCheck();
    handlers.shouldStop = [stop] { return stop.stop_requested(); };
    handlers.onHead = [&](const platform::net::ResponseHead& head) {
        if (!isSuccess(head.status)) return false;
        if (byteLimit && head.contentLength && *head.contentLength > *byteLimit) {
            throw AssetDownloader::Error::tooLarge(description, *byteLimit);
        }
        // The temporary file is created only after a success head, so a failed status never opens
        // one.
        if (folder != nullptr) result.file.emplace(*folder);
        return true;
    };
    handlers.onBody = [&](std::string_view chunk) {
        received += chunk.size();
        if (byteLimit && received > *byteLimit) {
            result.file.reset();
            throw AssetDownloader::Error::tooLarge(description, *byteLimit);
        }
        if (result.file) {
            result.file->write(chunk);
        } else {
            result.body.insert(result.body.end(), chunk.begin(), chunk.end());
        }
    };
    try {
        result.head = session.get(url, handlers);
    } catch (const platform::net::TransferCancelled&) {
        // A cancelled transfer is reported as the shared CancellationError.
        throw CancellationError();
    }
    return result;
}

void checkStatus(const Fetched& fetched, const std::string& description) {
    const long status = fetched.head.status;
    // A status of zero or less is reported with status code -1.
    if (status <= 0) throw AssetDownloader::Error::invalidResponse(description, -1);
    if (!isSuccess(status)) {
        throw AssetDownloader::Error::invalidResponse(description, static_cast<int>(status));
    }
}

}  // namespace

AssetDownloader::Error::Error(Kind kind, std::string message, std::string description,
                              int statusCode, std::uint64_t byteLimit)
    : std::runtime_error(std::move(message)),
      kind_(kind),
      description_(std::move(description)),
      statusCode_(statusCode),
      byteLimit_(byteLimit) {}

AssetDownloader::Error AssetDownloader::Error::invalidResponse(std::string description,
                                                               int statusCode) {
    std::string message = "Unexpected response (status " + std::to_string(statusCode) +
                          ") while downloading " + description;
    return Error(Kind::invalidResponse, std::move(message), std::move(description), statusCode, 0);
}

AssetDownloader::Error AssetDownloader::Error::tooLarge(std::string description,
                                                        std::uint64_t byteLimit) {
    std::string message = description + " is larger than " + std::to_string(byteLimit) + " bytes";
    // Records status 200 because tooLarge is raised only after a success head has been accepted.
    return Error(Kind::tooLarge, std::move(message), std::move(description), 200, byteLimit);
}

AssetDownloader::TransferMode AssetDownloader::TransferMode::data(Writer writer) {
    TransferMode mode;
    mode.kind = Kind::data;
    mode.writer = std::move(writer);
    return mode;
}

AssetDownloader::TransferMode AssetDownloader::TransferMode::file(Mover mover) {
    TransferMode mode;
    mode.kind = Kind::file;
    mode.mover = std::move(mover);
    return mode;
}

void AssetDownloader::TransferMode::defaultWriter(const std::vector<std::uint8_t>& data,
                                                  const std::filesystem::path& destination) {
    // Writes into a temporary file in the destination's folder, then commit gives it the
    // destination's name.
    hub::TemporaryFile file(destination.parent_path());
    file.write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    file.commit(destination);
}

void AssetDownloader::TransferMode::defaultMover(const std::filesystem::path& temporary,
                                                 const std::filesystem::path& destination) {
    struct stat info {};
    // lstat does not follow links, so a symlink to a directory is replaced by the rename rather
    // than having its target's tree removed.
    if (::lstat(destination.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::filesystem::remove_all(destination);
    }
    if (::rename(temporary.c_str(), destination.c_str()) == 0) return;
    // rename fails with EXDEV across file systems; any other failure throws with the current
    // errno.
    if (errno != EXDEV) {
        throw std::system_error(
            errno, std::generic_category(),
            "cannot move " + temporary.string() + " to " + destination.string());
    }
    // Another file system: copy beside the destination first, so the swap is still one rename.
    hub::TemporaryFile copy(destination.parent_path());
    std::filesystem::copy_file(temporary, copy.path(),
                               std::filesystem::copy_options::overwrite_existing);
    copy.commit(destination);
    // The source temporary is removed only after commit has returned.
    std::filesystem::remove(temporary);
}

std::filesystem::path AssetDownloader::ensure(const Descriptor& descriptor,
                                              platform::net::HttpClient& session,
                                              const AppLogger& logger, std::stop_token stop) {
    const std::filesystem::path& destination = descriptor.destinationURL;
    // With skipIfExists, an existing path returns at once without any network access, whatever it
    // holds.
    if (descriptor.skipIfExists && std::filesystem::exists(destination)) return destination;
    const std::filesystem::path folder = destination.parent_path();
    platform::paths::createPrivateDirectories(folder);
    logger.info("Downloading " + descriptor.description + "\u2026");

    const TransferMode& mode = descriptor.transferMode;
    if (mode.kind == TransferMode::Kind::data) {
        Fetched fetched = fetch(session, descriptor.remoteURL, nullptr, stop,
                                descriptor.description, descriptor.byteLimit);
        checkStatus(fetched, descriptor.description);
        (mode.writer ? mode.writer : TransferMode::defaultWriter)(fetched.body, destination);
    } else {
        Fetched fetched = fetch(session, descriptor.remoteURL, &folder, stop,
                                descriptor.description, descriptor.byteLimit);
        checkStatus(fetched, descriptor.description);
        if (!fetched.file) fetched.file.emplace(folder);  // a success without a body
        // Flushed so that the mover, which reads the file by its path, sees every written byte.
        fetched.file->flush();
        (mode.mover ? mode.mover : TransferMode::defaultMover)(fetched.file->path(), destination);
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

std::vector<std::uint8_t> AssetDownloader::fetchData(const std::string& url,
                                                     std::string_view description,
                                                     platform::net::HttpClient& session,
                                                     const AppLogger& logger, std::stop_token stop,
                                                     std::optional<std::uint64_t> byteLimit) {
    // Query strings and user names can carry secrets; the log gets the address without them.
    logger.debug("Fetching " + std::string(description) + " from " +
                 platform::net::redactForLog(url));
    const std::string name(description);
    Fetched fetched = fetch(session, url, nullptr, stop, name, byteLimit);
    checkStatus(fetched, name);
    // Moving the body out avoids copying it.
    return std::move(fetched.body);
}

}  // namespace sonaveil
