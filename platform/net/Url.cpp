#include "net/Url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace platform::net {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return std::nullopt;
    const std::string copy(text);
    if (copy.find('\0') != std::string::npos) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    UrlParts parts;
    parts.scheme = lower(part(url.get(), CURLUPART_SCHEME).value_or(""));
    parts.host = lower(part(url.get(), CURLUPART_HOST).value_or(""));
    if (auto port = part(url.get(), CURLUPART_PORT)) {
        try {
            parts.port = std::stol(*port);
        } catch (...) {
            return std::nullopt;
        }
    }
    return parts;
}

std::string redactForLog(std::string_view url) {
    std::string text(url.substr(0, url.find_first_of("?#")));
    const std::size_t scheme = text.find("://");
    const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(text.find('/', authority), text.size());
    const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= authority && at < end) {
        text.replace(authority, at + 1 - authority, "");
    }
    return text;
}

}  // namespace platform::net
