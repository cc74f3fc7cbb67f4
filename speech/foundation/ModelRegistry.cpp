/*
 * Builds model registry addresses and reads proxy settings from the environment. baseURL resolves
 * the host prefix from an in-process override, then the environment, then a built-in default.
 * Every builder except datasetResolveBase joins that prefix with a repo and a path, then passes
 * the result through checked. checked throws Error when the text holds characters an address
 * cannot hold. The override sits behind its own mutex, separate from the environment reads.
 */
#include "sonaveil/foundation/ModelRegistry.hpp"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "net/Url.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

// Holds the value set by setBaseURL; every read and write of value takes the mutex first.
struct Override {
    std::mutex mutex;
    std::optional<std::string> value;
};

Override& baseOverride() {
    static Override instance;
    return instance;
}

// Copies the variable's text at once, so later changes to the environment do not alter the
// returned string.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether the text reads as an absolute or relative address: only characters an address may
// hold, and every "%" starting an escape.
bool parsesAsAddress(std::string_view text) {
    if (text.empty()) return false;
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 &&
            allowed.find(c) == std::string_view::npos) {
            return false;
        }
        // A % must be followed by two hex digits: %2F passes, while a trailing %2 fails because i
        // + 2 reaches the end of the text.
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
            return false;
        }
    }
    return true;
}

// Returns the text unchanged, or throws Error carrying the rejected text.
std::string checked(std::string text) {
    if (!parsesAsAddress(text)) throw ModelRegistry::Error::invalidURL(std::move(text));
    return text;
}

std::optional<ModelRegistry::ProxyEndpoint> proxyFrom(const std::string& value,
                                                      std::string_view kind) {
    // A value is accepted only when it parses to both a host and a port; otherwise it is logged in
    // redacted form and dropped.
    const auto parts = platform::net::parseUrl(value);
    if (!parts || parts->host.empty() || !parts->port) {
        // The value may carry credentials; they stay out of the log.
        logger().warning("Invalid " + std::string(kind) +
                         " proxy URL: " + platform::net::redactForLog(value));
        return std::nullopt;
    }
    logger().info("Configured " + std::string(kind) + " proxy: " + parts->host + ":" +
                  std::to_string(*parts->port));
    return ModelRegistry::ProxyEndpoint{true, parts->host, *parts->port};
}

}  // namespace

ModelRegistry::Error::Error(std::string text)
    : std::runtime_error("Invalid URL construction: " + text), text_(std::move(text)) {}

ModelRegistry::Error ModelRegistry::Error::invalidURL(std::string text) {
    return Error(std::move(text));
}

// Order of precedence: the setBaseURL override, then a non-empty REGISTRY_URL, then
// MODEL_REGISTRY_URL even when it is empty, then defaultBaseURL. The override lock is released
// before the environment is read.
std::string ModelRegistry::baseURL() {
    {
        Override& o = baseOverride();
        std::lock_guard lock(o.mutex);
        if (o.value) return *o.value;
    }
    // An empty REGISTRY_URL would make every address relative; it counts as unset.
    if (auto registry = environment("REGISTRY_URL"); registry && !registry->empty()) {
        return *registry;
    }
    if (auto registry = environment("MODEL_REGISTRY_URL")) return *registry;
    return std::string(defaultBaseURL);
}

void ModelRegistry::setBaseURL(std::string url) {
    Override& o = baseOverride();
    std::lock_guard lock(o.mutex);
    o.value = std::move(url);
}

void ModelRegistry::clearBaseURLOverrideForTesting() {
    Override& o = baseOverride();
    std::lock_guard lock(o.mutex);
    o.value.reset();
}

std::string ModelRegistry::apiModelsURL(std::string_view repo, std::string_view path) {
    return checked(baseURL() + "/api/models/" + std::string(repo) + "/" + std::string(path));
}

std::string ModelRegistry::apiDatasetsURL(std::string_view repo, std::string_view path) {
    return checked(baseURL() + "/api/datasets/" + std::string(repo) + "/" + std::string(path));
}

std::string ModelRegistry::resolveURL(std::string_view repo, std::string_view path) {
    return checked(baseURL() + "/" + std::string(repo) + "/resolve/main/" + std::string(path));
}

std::string ModelRegistry::datasetResolveURL(std::string_view repo, std::string_view path) {
    return checked(baseURL() + "/datasets/" + std::string(repo) + "/resolve/main/" +
                   std::string(path));
}

// Unlike the other builders, this base is not passed through checked, so it is not validated.
std::string ModelRegistry::datasetResolveBase(std::string_view repo) {
    return baseURL() + "/datasets/" + std::string(repo) + "/resolve/main";
}

// Reads only the lowercase https_proxy and http_proxy names. A value that is set but invalid
// counts as absent, and nullopt comes back when neither yields an endpoint.
std::optional<ModelRegistry::ProxyDictionary> ModelRegistry::proxyDictionaryFromEnvironment() {
    ProxyDictionary proxies;
    if (auto value = environment("https_proxy")) proxies.https = proxyFrom(*value, "HTTPS");
    if (auto value = environment("http_proxy")) proxies.http = proxyFrom(*value, "HTTP");
    if (!proxies.https && !proxies.http) return std::nullopt;
    return proxies;
}

}  // namespace sonaveil
