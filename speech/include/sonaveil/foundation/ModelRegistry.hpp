#pragma once
// Addresses on the model hub, built from one base address that an in-process override or the
// environment can replace, and the download proxies named by the environment.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sonaveil {

class ModelRegistry {
  public:
    // An address that does not parse; what() is "Invalid URL construction: " + the text.
    class Error : public std::runtime_error {
      public:
        enum class Kind { invalidURL };
        static Error invalidURL(std::string text);
        Kind kind() const noexcept { return Kind::invalidURL; }
        const std::string& text() const noexcept { return text_; }

      private:
        explicit Error(std::string text);
        std::string text_;
    };

    // The public hub.
    static constexpr std::string_view defaultBaseURL = "https://huggingface.co";

    // The override when set; else REGISTRY_URL when set and not empty; else MODEL_REGISTRY_URL
    // when set; else the public hub. Read anew every time.
    static std::string baseURL();
    static void setBaseURL(std::string url);
    // Drops the override again; for tests, which each want a known starting point.
    static void clearBaseURLOverrideForTesting();

    // base + "/api/models/" + repo + "/" + path: the listing interface.
    static std::string apiModelsURL(std::string_view repo, std::string_view path);
    // base + "/api/datasets/" + repo + "/" + path.
    static std::string apiDatasetsURL(std::string_view repo, std::string_view path);
    // base + "/" + repo + "/resolve/main/" + path: one file of the main revision.
    static std::string resolveURL(std::string_view repo, std::string_view path);
    // base + "/datasets/" + repo + "/resolve/main/" + path.
    static std::string datasetResolveURL(std::string_view repo, std::string_view path);
    // base + "/datasets/" + repo + "/resolve/main", not checked.
    static std::string datasetResolveBase(std::string_view repo);

    struct ProxyEndpoint {
        bool enable = true;
        std::string host;
        long port = 0;
        bool operator==(const ProxyEndpoint&) const = default;
    };
    // The proxies for https and for http requests.
    struct ProxyDictionary {
        std::optional<ProxyEndpoint> https;
        std::optional<ProxyEndpoint> http;
        bool operator==(const ProxyDictionary&) const = default;
    };
    // From "https_proxy" and "http_proxy" only (lower case; no exclusion list). A value must
    // name a host and a port. None when neither gives a proxy.
    static std::optional<ProxyDictionary> proxyDictionaryFromEnvironment();
};

}  // namespace sonaveil
