#pragma once
// HTTPS GET over libcurl with the body streamed to the caller. One client keeps one connection
// pool for all its transfers, which may run on several threads at once. Redirects are never
// followed blindly: every request, the first and each redirect hop, is read as libcurl reads it
// (readFetchAddress), handed to the caller's check, and fetched from exactly that reading. Only
// https is ever spoken.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/Url.hpp"

namespace platform::net {

struct ClientOptions {
    // TCP and TLS set-up of one connection.
    std::chrono::seconds connectTimeout{30};
    // Idle time before the first TCP keep-alive probe.
    std::chrono::seconds keepAliveIdle{60};
    // Idle connections kept in the pool for reuse.
    long maxIdleConnections = 2;
    // A transfer that moves fewer than lowSpeedBytes per second for lowSpeedTime fails; a slow
    // but live link is never cut off by a fixed total time. Zero switches the check off.
    long lowSpeedBytes = 0;
    std::chrono::seconds lowSpeedTime{0};
    // Most redirects followed in a row.
    int maxRedirects = 10;

    // For tests against a loopback server only: libcurl "connect to" entries
    // ("host:port:connect-host:connect-port") and a CA bundle that replaces the system's.
    // Host names, TLS checks and the caller's address checks stay exactly as in production,
    // save that a host reached through a connect-to entry stands for a public one: its
    // connections are not handed to GetHandlers::checkPeer.
    std::vector<std::string> connectTo;
    std::string caFile;
    // For tests only: libcurl "resolve" entries ("host:port:address"), names that resolve to
    // the given address. Their connections are checked as any other.
    std::vector<std::string> resolve;

    // Sent as the User-Agent header when not empty.
    std::string userAgent;
    // The proxy every transfer goes through ("http://host:port"), or "" for none. When set, it
    // is the only proxy setting in force: libcurl then reads no proxy variables of its own.
    // Unset leaves libcurl's own defaults.
    std::optional<std::string> proxy;
};

// The numeric address a connection is opened to.
struct PeerAddress {
    std::string ip;  // as inet_ntop writes it; empty for an address of another family
    long port = 0;
};

// The head of the final response.
struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> contentLength;
    std::string url;  // the address that gave this response, after redirects
};

// A transfer that failed in the network layer. `bodyStarted` tells a failure while the body
// was arriving from one where no final response came.
class TransferError : public std::runtime_error {
  public:
    TransferError(std::string message, bool bodyStarted)
        : std::runtime_error(std::move(message)), bodyStarted_(bodyStarted) {}
    bool bodyStarted() const noexcept { return bodyStarted_; }

  private:
    bool bodyStarted_;
};

struct GetHandlers {
    // Called before each request (the first and every redirect hop) with its address as the
    // transfer will fetch it; throw to refuse it. An address readFetchAddress refuses never
    // gets here: get() throws its AddressRefused.
    std::function<void(const FetchAddress& address)> checkAddress;
    // Called as each connection of a request (the first and every redirect hop) is about to be
    // opened, with the request's address and the address the socket will connect to, whatever
    // name resolution gave; throw to refuse it, and nothing is sent there. Not called for the
    // connection to a proxy set in ClientOptions::proxy (the proxy resolves the name), nor for
    // hosts of ClientOptions::connectTo. With ClientOptions::proxy unset, libcurl may take a
    // proxy from the environment and this then sees the proxy's address.
    std::function<void(const FetchAddress& address, const PeerAddress& peer)> checkPeer;
    // Called once with the final response's head. Return false to skip the body.
    std::function<bool(const ResponseHead& head)> onHead;
    // Called for each piece of the body, in order.
    std::function<void(std::string_view chunk)> onBody;
    // Called before each request (the first and every redirect hop) with its checked address;
    // the returned lines ("Name: value") are sent with that request only.
    std::function<std::vector<std::string>(const FetchAddress& address)> headersFor;
    // Polled while the transfer runs, also while it waits for data; true ends it with
    // TransferCancelled.
    std::function<bool()> shouldStop;
};

// A transfer ended because GetHandlers::shouldStop asked for it.
class TransferCancelled : public std::runtime_error {
  public:
    TransferCancelled() : std::runtime_error("the transfer was cancelled") {}
};

class HttpClient {
  public:
    // Throws std::runtime_error with libcurl's reason when the client cannot be built.
    static std::shared_ptr<HttpClient> create(const ClientOptions& options);
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Fetches `url`, following redirects that pass handlers.checkAddress. Returns the final
    // head. A refused address throws AddressRefused, network failures TransferError; whatever
    // a handler throws passes through unchanged and ends the transfer.
    ResponseHead get(const std::string& url, const GetHandlers& handlers);

  private:
    struct Shared;
    explicit HttpClient(std::unique_ptr<Shared> shared);
    std::unique_ptr<Shared> shared_;
};

}  // namespace platform::net
