// The hub client: requests, listings and single-file fetches.
#include "sonaveil/foundation/DownloadUtils.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "foundation/HubFiles.hpp"
#include "foundation/HubHosts.hpp"
#include "foundation/NumberText.hpp"
#include "json/JsonReader.hpp"
#include "net/Url.hpp"
#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/foundation/DecodingError.hpp"
#include "sonaveil/foundation/ModelRegistry.hpp"
#include "sonaveil/foundation/StringUtils.hpp"

namespace sonaveil {

using platform::net::GetHandlers;
using platform::net::HttpClient;
using platform::net::ResponseHead;
using Error = DownloadUtils::HuggingFaceDownloadError;

namespace {

// Thirty minutes, used both as the connect time-out and as the low-speed window.
constexpr std::chrono::seconds kRequestTimeout{1800};
// No model repository comes near these; a listing beyond them is refused.
constexpr std::size_t kMaxListingBytes = 32u << 20;
// Counted across every level of one listing call through the shared ListingBudget, not per folder.
constexpr std::size_t kMaxListingEntries = 100000;
// Counted in grapheme clusters, not bytes.
constexpr std::size_t kSnippetCharacters = 100;

// The process-wide client, created on first use and replaceable; the mutex guards only the
// pointer.
struct SessionSlot {
    std::mutex mutex;
    std::shared_ptr<HttpClient> client;
};

SessionSlot& sessionSlot() {
    static SessionSlot slot;
    return slot;
}

// Proxy settings are read from the environment when the client is built, so later changes take
// effect only once the slot has been cleared and refilled.
std::shared_ptr<HttpClient> makeDefaultSession() {
    platform::net::ClientOptions options;
    options.connectTimeout = kRequestTimeout;
    // A stalled transfer ends after the request time-out; a slow but live one never does.
    options.lowSpeedBytes = 1;
    options.lowSpeedTime = kRequestTimeout;
    options.userAgent = "sonaveil";
    // Always explicit, so libcurl consults no proxy variable of its own.
    options.proxy = "";
    if (const auto proxies = ModelRegistry::proxyDictionaryFromEnvironment();
        proxies && proxies->https) {
        // Every transfer is https, so only the https proxy applies.
        options.proxy =
            "http://" + proxies->https->host + ":" + std::to_string(proxies->https->port);
    }
    return HttpClient::create(options);
}

// The access token goes only to the hub itself, over https; a redirect to another host (a
// download mirror) gets none. The hop is judged by the address the transfer connects to.
std::vector<std::string> hubHeaders(const platform::net::FetchAddress& hop) {
    // Read on each request, so a token set after the session exists is still used.
    const auto token = DownloadUtils::huggingFaceToken();
    if (!token || token->empty()) return {};
    // A token containing a line break would split into further header lines, so none is sent.
    if (token->find_first_of("\r\n") != std::string::npos) return {};
    const auto hubHost = hub::hubAddress();
    // With no known hub address there is nothing to compare against, so the token is withheld.
    if (!hubHost) return {};
    if (hop.scheme != "https" || hubHost->scheme != "https") return {};
    // Host and port must both match; the same host on another port gets no token.
    if (hop.host != hubHost->host || hop.port != hubHost->port) return {};
    return {"Authorization: Bearer " + *token};
}

// Thrown from inside the body handler to abort the transfer once the limit is crossed;
// fetchListing turns it into a refused listing.
class BodyTooLarge : public std::runtime_error {
  public:
    BodyTooLarge() : std::runtime_error("response body too large") {}
};

GetHandlers baseHandlers(const std::stop_token& stop) {
    GetHandlers handlers;
    // The client speaks https only and refuses addresses that read two ways; the hub's files
    // come from public hosts only, by name and by the address connected to, wherever a
    // redirect points.
    handlers.checkAddress = hub::hopCheck();
    handlers.checkPeer = hub::peerCheck();
    handlers.headersFor = &hubHeaders;
    // Polled by the client, so a stop request ends a running transfer, which perform then reports
    // as CancellationError.
    handlers.shouldStop = [stop] { return stop.stop_requested(); };
    return handlers;
}

DownloadUtils::Transport& transportForTesting() {
    // Empty by default; once set, perform sends every request through it instead of the shared
    // session.
    static DownloadUtils::Transport transport;
    return transport;
}

ResponseHead perform(const std::string& url, const GetHandlers& handlers) {
    try {
        if (const auto& transport = transportForTesting()) return transport(url, handlers);
        return DownloadUtils::sharedSession()->get(url, handlers);
    } catch (const platform::net::TransferCancelled&) {
        // Maps the client's own cancellation type to the one callers check for.
        throw CancellationError();
    }
}

struct InMemory {
    ResponseHead head;
    std::string body;
};

// Reads the body whatever the status, up to limit bytes; going past that throws BodyTooLarge out
// of the transfer.
InMemory fetchIntoMemory(const std::string& url, std::size_t limit, const std::stop_token& stop) {
    // Checked before the transfer starts, so a stopped token costs no request.
    checkCancellation(stop);
    InMemory result;
    GetHandlers handlers = baseHandlers(stop);
    handlers.onBody = [&](std::string_view chunk) {
        if (result.body.size() + chunk.size() > limit) throw BodyTooLarge();
        result.body.append(chunk);
    };
    result.head = perform(url, handlers);
    return result;
}

struct Downloaded {
    ResponseHead head;
    std::optional<hub::TemporaryFile> file;  // only for a 2xx response
};

// Streams a 2xx body into a temporary file in `folder`; other bodies are not read.
Downloaded fetchToTemporaryFile(const std::string& url, const std::filesystem::path& folder,
                                const DownloadUtils::ByteProgress& progress,
                                const std::stop_token& stop) {
    checkCancellation(stop);
    Downloaded result;
    std::int64_t expected = -1;
    GetHandlers handlers = baseHandlers(stop);
    handlers.onHead = [&](const ResponseHead& head) {
        // Returning false leaves a non-2xx body unread and creates no file.
        if (head.status < 200 || head.status > 299) return false;
        result.file.emplace(folder);
        // Without a Content-Length, the progress callback gets −1 as the expected total.
        if (head.contentLength) expected = static_cast<std::int64_t>(*head.contentLength);
        return true;
    };
    handlers.onBody = [&](std::string_view chunk) {
        result.file->write(chunk);
        // Reports the cumulative bytes written after each chunk.
        if (progress) progress(static_cast<std::int64_t>(result.file->size()), expected);
    };
    result.head = perform(url, handlers);
    return result;
}

// Both 429 and 503 count as rate limiting.
bool isRateLimit(long status) { return status == 429 || status == 503; }

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps to the text, so a prefix longer than the text simply fails to match.
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct ListedElement {
    bool directory = false;
    DownloadUtils::RepoFile entry;
};

// Shared by all recursive listing calls of one top-level request.
struct ListingBudget {
    std::size_t entries = 0;
};

// One level of the tree interface: the admitted elements ("file" and "directory" with a safe
// path) in hub order.
std::vector<ListedElement> fetchListing(Repo repo, const std::string& treePath,
                                        std::string_view folder,
                                        const std::string& rateLimitMessage, ListingBudget& budget,
                                        const std::stop_token& stop) {
    // Folder names come from earlier listings: encoded like file paths, so that a space, '?' or
    // '#' in one stays part of the path.
    const std::string url =
        ModelRegistry::apiModelsURL(remotePath(repo), hub::percentEncodePath(treePath));
    InMemory response;
    try {
        response = fetchIntoMemory(url, kMaxListingBytes, stop);
    } catch (const BodyTooLarge&) {
        // Covers the byte cap only; the entry cap is checked further down.
        throw Error::invalidListing(std::string(folder), "listing too large");
    }
    // Tested before the HTML check, so a rate-limit page is reported as rate limiting.
    if (isRateLimit(response.head.status)) {
        throw Error::rateLimited(static_cast<int>(response.head.status), rateLimitMessage);
    }
    // Throws if the body looks like an HTML page instead of JSON.
    DownloadUtils::checkForHTMLErrorPage(response.body, folder);
    nlohmann::json json;
    try {
        json = platform::json::parse(response.body);
    } catch (const nlohmann::json::exception& e) {
        throw DecodingError("The listing of \"" + hub::printable(folder) +
                            "\" is not valid JSON: " + e.what());
    }
    // Every element is checked before any is admitted, so one malformed element rejects the whole
    // listing.
    if (!json.is_array()) throw Error::invalidResponse();
    for (const auto& element : json) {
        if (!element.is_object()) throw Error::invalidResponse();
    }
    std::vector<ListedElement> elements;
    for (const auto& element : json) {
        // Counts every element, including those skipped below for missing fields or other types.
        if (++budget.entries > kMaxListingEntries) {
            throw Error::invalidListing(std::string(folder), "listing too large");
        }
        const auto path = element.find("path");
        const auto type = element.find("type");
        if (path == element.end() || type == element.end() || !path->is_string() ||
            !type->is_string()) {
            // Elements without a string path and type are skipped, not refused.
            continue;
        }
        const std::string& pathText = path->get_ref<const std::string&>();
        const std::string& typeText = type->get_ref<const std::string&>();
        if (typeText != "file" && typeText != "directory") continue;
        // Unlike an unknown type, an unsafe path refuses the whole listing.
        if (!hub::isSafeRelativePath(pathText)) {
            throw Error::invalidListing(hub::printable(pathText), "unsafe path");
        }
        ListedElement listed;
        listed.directory = typeText == "directory";
        listed.entry.path = pathText;
        const auto size = element.find("size");
        // A size that is absent or not an integer leaves the entry's default in place.
        if (size != element.end() && size->is_number_integer()) {
            if (size->is_number_unsigned()) {
                const auto value = size->get<std::uint64_t>();
                // A size beyond INT64_MAX becomes −1, which downloadFile treats as unknown and
                // does not check.
                listed.entry.size = value > static_cast<std::uint64_t>(INT64_MAX)
                                        ? -1
                                        : static_cast<std::int64_t>(value);
            } else {
                listed.entry.size = size->get<std::int64_t>();
            }
        }
        elements.push_back(std::move(listed));
    }
    return elements;
}

// Every entry of a folder's listing lies below that folder: listings recurse only downwards,
// so one that names its own folder cannot loop, and a file entry cannot be written beside the
// folder asked for.
void requireBelow(std::string_view folder, const ListedElement& element) {
    // The empty folder is the repository root, and every path lies below it.
    if (folder.empty()) return;
    // The trailing slash keeps a sibling such as "ab/x" from passing as below "a".
    if (startsWith(element.entry.path, std::string(folder) + "/")) return;
    throw Error::invalidListing(element.entry.path, element.directory
                                                        ? "folder outside the one listed"
                                                        : "file outside the folder listed");
}

// Walks the tree depth-first from start, entering qualifying directories and appending admitted
// files in hub order.
void listRepoFilesWithin(Repo repo, const std::string& start,
                         const std::optional<std::string_view>& subPath,
                         const std::vector<std::string>& prefixes,
                         std::vector<DownloadUtils::RepoFile>& result, ListingBudget& budget,
                         const std::stop_token& stop) {
    // The root is listed as tree/main; any other folder is appended to that path.
    const std::string treePath = start.empty() ? "tree/main" : "tree/main/" + start;
    const auto elements =
        fetchListing(repo, treePath, start, "Rate limited while listing files", budget, stop);
    const auto anyPrefix = [&](auto&& test) {
        return std::any_of(prefixes.begin(), prefixes.end(), test);
    };
    for (const ListedElement& element : elements) {
        const std::string& path = element.entry.path;
        if (element.directory) {
            // A directory qualifies when it lies inside a prefix or a prefix lies inside it; with
            // prefix "models/small", both "models" and "models/small/v1" are entered.
            const bool prefixQualifies = anyPrefix([&](const std::string& p) {
                return startsWith(path, p) || startsWith(p, path + "/");
            });
            bool qualifies;
            if (subPath) {
                const std::string s(*subPath);
                // With a sub-path, the walk enters the sub-path itself, anything inside it, and
                // any prefix match.
                qualifies = path == s || startsWith(path, s + "/") || prefixQualifies;
            } else {
                // Without prefixes, every directory is entered.
                qualifies = prefixes.empty() || prefixQualifies;
            }
            if (!qualifies) continue;
            // Only directories that are entered are checked against the folder listed.
            requireBelow(start, element);
            listRepoFilesWithin(repo, path, subPath, prefixes, result, budget, stop);
        } else {
            const bool inPrefixes =
                anyPrefix([&](const std::string& p) { return startsWith(path, p); });
            bool admitted;
            if (subPath) {
                // Inside a sub-path, a file must have the sub-path as an ancestor folder. It is
                // admitted if it ends in .json, .model or .bin, if prefixes are empty, or if a
                // prefix matches.
                admitted = startsWith(path, std::string(*subPath) + "/") &&
                           (endsWith(path, ".json") || endsWith(path, ".model") ||
                            endsWith(path, ".bin") || prefixes.empty() || inPrefixes);
            } else {
                // At the top level, .json and .txt files are always admitted alongside prefix
                // matches; with prefix "model/", "README.txt" is kept and "weights.bin" is not.
                admitted = prefixes.empty() || inPrefixes || endsWith(path, ".json") ||
                           endsWith(path, ".txt");
            }
            if (admitted) result.push_back(element.entry);
        }
    }
}

// Lists every file below folder depth-first, except paths that shouldSkip rejects.
void listSubdirectoryWithin(const std::string& folder, Repo repo,
                            const DownloadUtils::SkipPredicate& shouldSkip,
                            std::vector<DownloadUtils::RepoFile>& result, ListingBudget& budget,
                            const std::stop_token& stop) {
    const auto elements =
        fetchListing(repo, "tree/main/" + folder, folder,
                     "Rate limited while listing files in " + folder, budget, stop);
    for (const ListedElement& element : elements) {
        // Skipped entries are dropped before the containment check, and a skipped directory is not
        // listed at all.
        if (shouldSkip && shouldSkip(element.entry.path)) continue;
        requireBelow(folder, element);
        if (element.directory) {
            listSubdirectoryWithin(element.entry.path, repo, shouldSkip, result, budget, stop);
        } else {
            // Every remaining file is kept, with no filter on its type.
            result.push_back(element.entry);
        }
    }
}

std::string formatDelay(double seconds) {
    // Formats with one decimal for the retry warning.
    return detail::fixed(seconds, 1);
}

void sleepFor(double seconds, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    const auto duration = std::chrono::duration<double>(seconds);
    // The predicate never holds, so only the time-out or a stop request ends the wait.
    wake.wait_for(lock, stop, std::chrono::duration_cast<std::chrono::nanoseconds>(duration),
                  [] { return false; });
    // Turns a wait cut short by a stop into a CancellationError.
    checkCancellation(stop);
}

}  // namespace

// --- Errors ---

Error::HuggingFaceDownloadError(Kind kind, const std::string& description)
    : std::runtime_error(description), kind_(kind) {}

// Keeps the status and the bare message alongside the composed description.
Error Error::rateLimited(int statusCode, std::string message) {
    Error e(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
    e.statusCode_ = statusCode;
    e.message_ = std::move(message);
    return e;
}

Error Error::downloadFailed(std::string path, std::exception_ptr underlying) {
    // The description embeds the text of the underlying failure, and the exception itself stays
    // available.
    Error e(Kind::downloadFailed, "Failed to download " + path + ": " + hub::describe(underlying));
    e.path_ = std::move(path);
    e.underlying_ = std::move(underlying);
    return e;
}

Error Error::modelNotFound(std::string path) {
    Error e(Kind::modelNotFound, "Model file not found: " + path);
    e.path_ = std::move(path);
    return e;
}

Error Error::htmlErrorResponse(std::string path, std::string snippet) {
    Error e(Kind::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                         " (rate limit or server issue): " + snippet);
    e.path_ = std::move(path);
    e.snippet_ = std::move(snippet);
    return e;
}

Error Error::invalidResponse() {
    return Error(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

Error Error::invalidListing(std::string path, std::string reason) {
    Error e(Kind::invalidListing,
            "Refused Hugging Face listing (" + reason + "): " + hub::printable(path));
    e.path_ = std::move(path);
    e.message_ = std::move(reason);
    return e;
}

DownloadUtils::HTTPStatusError::HTTPStatusError(int code)
    : std::runtime_error("The operation couldn't be completed. (HTTP error " +
                         std::to_string(code) + ".)"),
      code_(code) {}

// --- Client ---

std::shared_ptr<HttpClient> DownloadUtils::sharedSession() {
    SessionSlot& slot = sessionSlot();
    std::lock_guard lock(slot.mutex);
    // Created lazily under the mutex, so concurrent first calls share one client.
    if (!slot.client) slot.client = makeDefaultSession();
    return slot.client;
}

void DownloadUtils::setSharedSessionForTesting(std::shared_ptr<HttpClient> session) {
    SessionSlot& slot = sessionSlot();
    std::lock_guard lock(slot.mutex);
    // Passing nullptr makes the next sharedSession call build a fresh default client.
    slot.client = std::move(session);
}

void DownloadUtils::setTransportForTesting(Transport transport) {
    // Setting an empty function sends requests through the shared session again.
    transportForTesting() = std::move(transport);
}

std::optional<std::string> DownloadUtils::huggingFaceToken() {
    // The first variable that is set wins, even if empty; hubHeaders then sends no token.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (const char* value = std::getenv(name)) return std::string(value);
    }
    return std::nullopt;
}

void DownloadUtils::listRepoFiles(Repo repo, std::string_view startPath,
                                  std::optional<std::string_view> subPath,
                                  const std::vector<std::string>& requiredPrefixes,
                                  std::vector<RepoFile>& result, std::stop_token stop) {
    // A fresh budget per top-level call, so the entry cap covers the whole recursive walk.
    ListingBudget budget;
    listRepoFilesWithin(repo, std::string(startPath), subPath, requiredPrefixes, result, budget,
                        stop);
}

void DownloadUtils::listSubdirectoryFiles(std::string_view folder, Repo repo,
                                          const SkipPredicate& shouldSkip,
                                          std::vector<RepoFile>& result, std::stop_token stop) {
    ListingBudget budget;
    listSubdirectoryWithin(std::string(folder), repo, shouldSkip, result, budget, stop);
}

void DownloadUtils::downloadFile(Repo repo, const RepoFile& file,
                                 const std::filesystem::path& destination,
                                 const ByteProgress& progress, std::stop_token stop) {
    const std::string url =
        ModelRegistry::resolveURL(remotePath(repo), hub::percentEncodePath(file.path));
    // The temporary file is created in the destination's own folder.
    Downloaded download = fetchToTemporaryFile(url, destination.parent_path(), progress, stop);
    const long status = download.head.status;
    if (isRateLimit(status)) {
        throw Error::rateLimited(static_cast<int>(status),
                                 "Rate limited while downloading " + file.path);
    }
    if (status < 200 || status > 299 || !download.file) {
        // The failure wraps an HTTPStatusError that carries the status.
        throw Error::downloadFailed(
            file.path, std::make_exception_ptr(HTTPStatusError(static_cast<int>(status))));
    }
    if (file.size >= 0 && download.file->size() != static_cast<std::uint64_t>(file.size)) {
        // A body of another length than listed is not the file; keep what was there.
        throw Error::downloadFailed(file.path,
                                    std::make_exception_ptr(std::runtime_error(
                                        "received " + std::to_string(download.file->size()) +
                                        " bytes, the listing gives " + std::to_string(file.size))));
    }
    // Reached only after both the status check and the length check pass.
    download.file->commit(destination);
}

void DownloadUtils::checkForHTMLErrorPage(std::string_view body, std::string_view path) {
    // A body that is not valid UTF-8 is never treated as HTML.
    if (!hub::isValidUtf8(body)) return;
    static constexpr std::string_view kSpace = " \t\n\r\v\f";
    const std::size_t first = body.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return;
    const std::size_t last = body.find_last_not_of(kSpace);
    const std::string_view trimmed = body.substr(first, last - first + 1);
    std::string lowered(trimmed);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The body counts as HTML if, after trimming, it starts with '<' or contains "<!doctype html"
    // anywhere in any case; a JSON array or object starts with '[' or '{' and passes.
    if (trimmed.front() != '<' && lowered.find("<!doctype html") == std::string::npos) return;
    // Enough bytes for the snippet's characters, cut at a character boundary.
    std::size_t cut = std::min<std::size_t>(trimmed.size(), 4096);
    // Steps back over UTF-8 continuation bytes (10xxxxxx), so the cut falls on the first byte of a
    // character.
    while (cut < trimmed.size() && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    const auto clusters = StringUtils::graphemeClusters(trimmed.substr(0, cut));
    std::string snippet;
    // Takes at most 100 clusters, so a shorter HTML body is quoted whole.
    for (std::size_t i = 0; i < clusters.size() && i < kSnippetCharacters; ++i) {
        snippet += clusters[i];
    }
    throw Error::htmlErrorResponse(std::string(path), snippet);
}

std::vector<std::uint8_t> DownloadUtils::fetchWithRetry(const std::string& url,
                                                        std::string_view path, int maxAttempts,
                                                        double baseDelay, std::stop_token stop) {
    if (maxAttempts < 1) throw std::invalid_argument("fetchWithRetry needs at least one attempt");
    if (!std::isfinite(baseDelay) || baseDelay < 0) {
        throw std::invalid_argument("fetchWithRetry needs a finite, non-negative delay");
    }
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            // No size limit here, unlike listings.
            InMemory response = fetchIntoMemory(url, SIZE_MAX, stop);
            const long status = response.head.status;
            if (status >= 200 && status <= 299) {
                return {response.body.begin(), response.body.end()};
            }
            if (isRateLimit(status)) {
                throw Error::rateLimited(static_cast<int>(status),
                                         "HTTP " + std::to_string(status));
            }
            // Other statuses, 4xx included, become invalidResponse and are retried like transport
            // failures.
            throw Error::invalidResponse();
        } catch (const CancellationError&) {
            throw;
        } catch (const platform::net::AddressRefused&) {
            throw;  // not transient: the same address is refused again on every attempt
        } catch (...) {
            failure = std::current_exception();
        }
        // After the last attempt, the last failure is rethrown unchanged.
        if (attempt >= maxAttempts) std::rethrow_exception(failure);
        // The delay doubles per attempt: with baseDelay 1 and four attempts, the waits are 1, 2
        // and 4 seconds before the final failure.
        const double delay = baseDelay * std::pow(2.0, attempt - 1);
        hub::logger().warning("Download attempt " + std::to_string(attempt) + " for " +
                              std::string(path) + " failed: " + hub::describe(failure) +
                              ". Retrying in " + formatDelay(delay) + "s.");
        // Throws CancellationError if a stop is requested during the wait.
        sleepFor(delay, stop);
    }
}

DownloadUtils::FetchResult DownloadUtils::fetchData(const std::string& url, std::stop_token stop) {
    // Returns the body for any status; callers read the status from the head.
    InMemory response = fetchIntoMemory(url, SIZE_MAX, stop);
    return {{response.body.begin(), response.body.end()}, response.head};
}

}  // namespace sonaveil
