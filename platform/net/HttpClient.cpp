#include "net/HttpClient.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>

#include "net/FetchAddressHandle.hpp"

namespace platform::net {

namespace {

// A redirect response's own body is read and dropped up to this size, so the connection can
// be reused; a larger one ends that connection instead.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;

void initCurlOnce() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) throw std::runtime_error(curl_easy_strerror(result));
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// What one request (one hop) learned from the callbacks.
struct Hop {
    CURL* easy = nullptr;
    const GetHandlers* handlers = nullptr;
    const FetchAddress* address = nullptr;  // the request's address, for checkPeer
    bool checkPeers = false;
    long status = 0;
    bool sawLocation = false;
    bool redirect = false;    // a redirect that will be followed
    bool finalHead = false;   // the final response's head has been handed over
    bool wantBody = false;    // ... and its body is wanted
    bool stopped = false;     // the transfer was ended on purpose
    std::size_t dropped = 0;  // bytes of a redirect body thrown away
    std::exception_ptr fault;
    ResponseHead head;
    bool cancelled = false;
};

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

int onTransferInfo(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& hop = *static_cast<Hop*>(data);
    try {
        if (hop.handlers->shouldStop && hop.handlers->shouldStop()) {
            hop.cancelled = true;
            return 1;
        }
    } catch (...) {
        hop.fault = std::current_exception();
        return 1;
    }
    return 0;
}

// The numeric form of a socket address libcurl is about to connect to.
PeerAddress peerOf(const curl_sockaddr& address) {
    PeerAddress peer;
    char text[INET6_ADDRSTRLEN] = "";
    if (address.family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &address.addr, sizeof in);
        if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) != nullptr) peer.ip = text;
        peer.port = ntohs(in.sin_port);
    } else if (address.family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &address.addr, sizeof in6);
        if (inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) != nullptr) peer.ip = text;
        peer.port = ntohs(in6.sin6_port);
    }
    return peer;
}

// Opens each socket of a request, after the caller's check of the address it will connect to:
// the check sees what name resolution actually gave, and a refused address is never contacted.
curl_socket_t onOpenSocket(void* data, curlsocktype, curl_sockaddr* address) {
    auto& hop = *static_cast<Hop*>(data);
    if (hop.checkPeers) {
        try {
            hop.handlers->checkPeer(*hop.address, peerOf(*address));
        } catch (...) {
            if (!hop.fault) hop.fault = std::current_exception();
            return CURL_SOCKET_BAD;
        }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Whether a libcurl "connect to" entry ("host:port:connect-host:connect-port", where an empty
// host or port matches any) applies to `address`.
bool connectToApplies(std::string_view entry, const FetchAddress& address) {
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = entry.substr(0, colon);
    std::string_view rest = entry.substr(colon + 1);
    const std::string_view port = rest.substr(0, rest.find(':'));
    if (!host.empty() && host != address.host) return false;
    return port.empty() || port == std::to_string(address.port);
}

std::size_t onHeaderLine(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto& hop = *static_cast<Hop*>(data);
    const std::size_t length = size * count;
    // A refused address among those of the name fails the request, though libcurl went on to
    // connect to another of them.
    if (hop.fault) return 0;
    const std::string_view line(buffer, length);
    if (startsWithNoCase(line, "http/")) {
        hop.sawLocation = false;  // a new response head begins (after 1xx ones)
        return length;
    }
    if (startsWithNoCase(line, "location:")) {
        hop.sawLocation = line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos;
        return length;
    }
    if (line != "\r\n" && line != "\n") return length;

    curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &hop.status);
    if (hop.status < 200) return length;  // informational; the real head follows
    if (hop.status >= 300 && hop.status < 400 && hop.sawLocation) {
        hop.redirect = true;
        return length;
    }
    hop.finalHead = true;
    hop.head.status = hop.status;
    curl_off_t contentLength = -1;
    if (curl_easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &contentLength) ==
            CURLE_OK &&
        contentLength >= 0) {
        hop.head.contentLength = static_cast<std::uint64_t>(contentLength);
    }
    char* effective = nullptr;
    curl_easy_getinfo(hop.easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) hop.head.url = effective;
    try {
        hop.wantBody = !hop.handlers->onHead || hop.handlers->onHead(hop.head);
    } catch (...) {
        hop.fault = std::current_exception();
    }
    if (hop.fault || !hop.wantBody) {
        hop.stopped = true;
        return 0;  // ends the transfer without reading the body
    }
    return length;
}

std::size_t onBodyData(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto& hop = *static_cast<Hop*>(data);
    const std::size_t length = size * count;
    if (!hop.wantBody) {
        hop.dropped += length;
        if (hop.dropped <= kRedirectBodyLimit) return length;
        hop.stopped = true;
        return 0;
    }
    try {
        if (hop.handlers->onBody) hop.handlers->onBody(std::string_view(buffer, length));
    } catch (...) {
        hop.fault = std::current_exception();
        hop.stopped = true;
        return 0;
    }
    return length;
}

}  // namespace

struct HttpClient::Shared {
    ClientOptions options;
    CURLSH* share = nullptr;
    curl_slist* connectTo = nullptr;
    curl_slist* resolve = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    ~Shared() {
        if (share != nullptr) curl_share_cleanup(share);
        curl_slist_free_all(connectTo);
        curl_slist_free_all(resolve);
    }

    // Whether a request to `address` goes where checkPeer may judge it: not to a configured
    // proxy, nor through a test's connect-to entry.
    bool peerCheckable(const FetchAddress& address) const {
        if (options.proxy && !options.proxy->empty() && connectTo == nullptr) return false;
        return std::none_of(
            options.connectTo.begin(), options.connectTo.end(),
            [&](const std::string& entry) { return connectToApplies(entry, address); });
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[data].unlock();
    }
};

std::shared_ptr<HttpClient> HttpClient::create(const ClientOptions& options) {
    initCurlOnce();
    auto shared = std::make_unique<Shared>();
    shared->options = options;
    shared->share = curl_share_init();
    if (shared->share == nullptr) throw std::runtime_error("cannot create a connection pool");
    auto check = [](CURLSHcode code) {
        if (code != CURLSHE_OK) throw std::runtime_error(curl_share_strerror(code));
    };
    check(curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock));
    check(curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock));
    check(curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()));
    check(curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT));
    check(curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
    check(curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION));
    for (const auto& [entries, list] : {std::pair{&options.connectTo, &shared->connectTo},
                                        std::pair{&options.resolve, &shared->resolve}}) {
        for (const std::string& entry : *entries) {
            curl_slist* grown = curl_slist_append(*list, entry.c_str());
            if (grown == nullptr) throw std::runtime_error("out of memory");
            *list = grown;
        }
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared)));
}

HttpClient::HttpClient(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

ResponseHead HttpClient::get(const std::string& startUrl, const GetHandlers& handlers) {
    const ClientOptions& o = shared_->options;
    // The address of the request under way. The transfer only reads it and does not own it, so
    // it is declared first and outlives the transfer.
    detail::ParsedFetchAddress target;
    Easy easy(curl_easy_init());
    if (!easy) throw TransferError("cannot create a transfer", false);
    char errorText[CURL_ERROR_SIZE];

    std::string url = startUrl;
    for (int redirects = 0;; ++redirects) {
        Hop hop;
        hop.easy = easy.get();
        hop.handlers = &handlers;
        errorText[0] = '\0';

        CURL* e = easy.get();
        curl_easy_reset(e);  // before the previous address goes
        // The transfer is given the very parse that was checked, not the text to read again.
        target = detail::parseFetchAddress(url);
        if (handlers.checkAddress) handlers.checkAddress(target.address);
        hop.address = &target.address;
        hop.checkPeers = handlers.checkPeer && shared_->peerCheckable(target.address);
        curl_easy_setopt(e, CURLOPT_CURLU, target.handle.get());
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::chrono::milliseconds(o.connectTimeout).count()));
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepAliveIdle.count()));
        curl_easy_setopt(e, CURLOPT_MAXCONNECTS, o.maxIdleConnections);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, o.lowSpeedBytes);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.lowSpeedTime.count()));
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeaderLine);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBodyData);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
        if (shared_->resolve != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, shared_->resolve);
        if (shared_->connectTo != nullptr) {
            curl_easy_setopt(e, CURLOPT_CONNECT_TO, shared_->connectTo);
            curl_easy_setopt(e, CURLOPT_NOPROXY, "*");  // a proxy would bypass the override
        }
        if (!o.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.caFile.c_str());
        if (!o.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.userAgent.c_str());
        if (o.proxy && shared_->connectTo == nullptr) {
            // Both set explicitly, so libcurl consults neither the proxy nor the exclusion
            // variables of the environment.
            curl_easy_setopt(e, CURLOPT_PROXY, o.proxy->c_str());
            curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        }
        Slist headers;
        if (handlers.headersFor) {
            for (const std::string& line : handlers.headersFor(target.address)) {
                curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
                if (grown == nullptr) throw TransferError("out of memory", false);
                (void)headers.release();
                headers.reset(grown);
            }
            if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        }
        if (handlers.shouldStop) {
            curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onTransferInfo);
            curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
            curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        }

        const CURLcode rc = curl_easy_perform(e);
        if (hop.fault) std::rethrow_exception(hop.fault);
        if (hop.cancelled) throw TransferCancelled();
        if (hop.finalHead && hop.stopped) return hop.head;  // the caller skipped the body
        if (rc != CURLE_OK && !(hop.redirect && hop.stopped)) {
            std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
            throw TransferError(std::move(text), hop.finalHead);
        }
        if (hop.finalHead) return hop.head;
        if (!hop.redirect) throw TransferError("no response from the server", false);

        char* next = nullptr;
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
        if (next == nullptr) throw TransferError("redirect without a usable address", false);
        if (redirects >= o.maxRedirects) {
            throw TransferError(
                "too many redirects (more than " + std::to_string(o.maxRedirects) + ")", false);
        }
        url = next;
    }
}

}  // namespace platform::net
