#include "net/Url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <new>

#include "net/FetchAddressHandle.hpp"

namespace platform::net {

namespace {

using detail::UrlHandle;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
    char* value = nullptr;
    const CURLUcode rc = curl_url_get(url, which, &value, flags);
    if (rc != CURLUE_OK || value == nullptr) {
        // A failed host-name conversion can still hand back the unconverted name.
        curl_free(value);
        return std::nullopt;
    }
    std::string text(value);
    curl_free(value);
    return text;
}

// Whether a backslash comes before the path: in the scheme or anywhere in the authority.
bool backslashBeforePath(std::string_view text) {
    const std::size_t separator = text.find("://");
    const std::size_t authority = separator == std::string_view::npos ? 0 : separator + 3;
    const std::size_t end = text.find_first_of("/?#", authority);
    return text.substr(0, end).find('\\') != std::string_view::npos;
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view text) {
    UrlHandle url(curl_url());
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

detail::ParsedFetchAddress detail::parseFetchAddress(std::string_view text) {
    using Reason = AddressRefused::Reason;
    const std::string copy(text);
    // The C parser would stop at a NUL and read a shorter address than the one given.
    if (copy.find('\0') != std::string::npos) {
        throw AddressRefused(Reason::unreadable, "URL contains a NUL byte");
    }
    if (backslashBeforePath(copy)) {
        throw AddressRefused(Reason::backslash, "URL must not contain a backslash before its path");
    }
    UrlHandle url(curl_url());
    if (!url) throw std::bad_alloc();
    // The flags libcurl itself reads a transfer's address with.
    const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(),
                                      CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) throw AddressRefused(Reason::unreadable, curl_url_strerror(rc));
    for (const CURLUPart which : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
        if (part(url.get(), which)) {
            throw AddressRefused(Reason::userInformation, "URL must not contain user information");
        }
    }
    FetchAddress address;
    address.url = copy;
    address.scheme = lower(part(url.get(), CURLUPART_SCHEME).value_or(""));
    const auto given = part(url.get(), CURLUPART_HOST);
    if (!given || given->empty()) throw AddressRefused(Reason::unreadable, "URL has no host");
    // The ASCII form is the name libcurl resolves and checks the certificate against. Outside
    // a UTF-8 locale it cannot convert an international name, and the transfer would fail.
    const auto host = part(url.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    if (!host) {
        throw AddressRefused(Reason::unreadable,
                             "international host name cannot be converted to ASCII");
    }
    address.host = lower(*host);
    const auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    try {
        address.port = std::stol(port.value_or(""));
    } catch (const std::exception&) {
        throw AddressRefused(Reason::unreadable, "URL has no usable port");
    }
    return {std::move(address), std::move(url)};
}

FetchAddress readFetchAddress(std::string_view url) {
    return detail::parseFetchAddress(url).address;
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
