#include "net/Url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <new>

#include "net/FetchAddressHandle.hpp"
#include "net/HostName.hpp"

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

namespace {

// libcurl's reading of an address text, with the flags the transfer reads it with.
UrlHandle readAsTransfer(const std::string& text) {
    UrlHandle url(curl_url());
    if (!url) throw std::bad_alloc();
    const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                                      CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        throw AddressRefused(AddressRefused::Reason::unreadable, curl_url_strerror(rc));
    }
    return url;
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Refuses what libcurl reads into the user information, and backslashes before the path.
void requireSafeAuthority(const std::string& text, CURLU* url) {
    using Reason = AddressRefused::Reason;
    if (backslashBeforePath(text)) {
        throw AddressRefused(Reason::backslash, "URL must not contain a backslash before its path");
    }
    for (const CURLUPart which : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
        if (part(url, which)) {
            throw AddressRefused(Reason::userInformation, "URL must not contain user information");
        }
    }
}

}  // namespace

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
    UrlHandle url = readAsTransfer(copy);
    requireSafeAuthority(copy, url.get());
    auto host = part(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) throw AddressRefused(Reason::unreadable, "URL has no host");
    if (!isAscii(*host)) {
        // libcurl would convert the name itself, through the process locale, which fails
        // outside a UTF-8 one. The ASCII form goes into the address instead, and the whole
        // address is read once more, so that it is read like any ASCII address (an ASCII form
        // that is a number in another notation becomes a plain address) and the transfer is
        // given exactly this reading.
        const auto ascii = domainToAscii(*host);
        char* rebuilt = nullptr;
        if (!ascii || curl_url_set(url.get(), CURLUPART_HOST, ascii->c_str(), 0) != CURLUE_OK ||
            curl_url_get(url.get(), CURLUPART_URL, &rebuilt, 0) != CURLUE_OK) {
            curl_free(rebuilt);
            throw AddressRefused(Reason::unreadable,
                                 "international host name cannot be converted to ASCII");
        }
        const std::string asciiText(rebuilt);
        curl_free(rebuilt);
        url = readAsTransfer(asciiText);
        requireSafeAuthority(asciiText, url.get());
        host = part(url.get(), CURLUPART_HOST);
        if (!host || host->empty() || !isAscii(*host)) {
            throw AddressRefused(Reason::unreadable,
                                 "international host name cannot be converted to ASCII");
        }
    }
    FetchAddress address;
    address.url = copy;
    address.scheme = lower(part(url.get(), CURLUPART_SCHEME).value_or(""));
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
