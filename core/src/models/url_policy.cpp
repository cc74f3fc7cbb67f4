/*
 * Checks a download address before any transfer uses it. The URL is parsed by the standard's rules
 * and must be HTTPS. Its host must be public and must match the allowed domains, and the text must
 * hold no traversal patterns. Its host, port and scheme must also equal those in the transfer's
 * own reading of the address. validate_download_url makes that reading from the text.
 * validate_fetch_address takes one already made for a request, and both share validate, so every
 * address passes the same checks in the same order.
 */
#include "quorvale/core/models/url_policy.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "models/url_policy_internal.hpp"
#include "net/HostName.hpp"
#include "quorvale/core/error.hpp"

namespace quorvale::core {
namespace {

// The model host with its large-file content hosts (where its downloads redirect), and the
// source-code host with its raw-file and release-file hosts.
constexpr std::array<std::string_view, 7> kAllowedDomains = {
    "huggingface.co", "cdn-lfs.huggingface.co",    "cdn-lfs-us-1.huggingface.co",  "cdn-lfs.hf.co",
    "github.com",     "raw.githubusercontent.com", "objects.githubusercontent.com"};

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isAllowedDomain(std::string_view host) {
    return std::any_of(kAllowedDomains.begin(), kAllowedDomains.end(), [&](std::string_view d) {
        // A host passes when it equals an allowed domain or is a subdomain of one, with a dot at
        // the boundary. "a.github.com" passes, while "evilgithub.com" fails because the character
        // before "github.com" is not a dot.
        return host == d || (host.size() > d.size() && endsWith(host, d) &&
                             host[host.size() - d.size() - 1] == '.');
    });
}

// Lists every allowed domain, quoted and comma-separated, for the refusal message.
std::string allowedList() {
    std::string out = "[";
    for (std::size_t i = 0; i < kAllowedDomains.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("\"{}\"", kAllowedDomains[i]);
    }
    return out + "]";
}

// The transfer fetches the host, port and scheme of libcurl's reading; the rules above read the
// standard's. Where the two differ, the address is refused.
void requireOneReading(const ParsedUrl& url, const platform::net::FetchAddress& fetched) {
    const long port = url.port ? long{*url.port} : 443;
    if (fetched.scheme != url.scheme || !url.host || fetched.host != *url.host ||
        fetched.port != port) {
        throw CoreError::invalidArgument(fmt::format("URL is read two ways: host {} or {}",
                                                     url.host.value_or(""), fetched.host));
    }
}

}  // namespace

CoreError address_refused_error(const platform::net::AddressRefused& refusal) {
    // Unreadable addresses get the same "Invalid URL format" prefix that a parse failure gets, and
    // other refusals pass their own text through.
    if (refusal.reason() == platform::net::AddressRefused::Reason::unreadable) {
        return CoreError::invalidArgument(fmt::format("Invalid URL format: {}", refusal.what()));
    }
    return CoreError::invalidArgument(refusal.what());
}

namespace {

ParsedUrl validate(std::string_view text, const platform::net::FetchAddress* given) {
    ParsedUrl url;
    try {
        url = parse_url(text);
    } catch (const UrlParseError& e) {
        throw CoreError::invalidArgument(fmt::format("Invalid URL format: {}", e.what()));
    }
    if (url.scheme != "https") {
        throw CoreError::invalidArgument(
            fmt::format("URL must use HTTPS scheme, got: {}://", url.scheme));
    }
    // The transfer's reading is made before the host checks, so an address it cannot read is
    // refused before a missing host is reported.
    platform::net::FetchAddress fetched;
    if (given != nullptr) {
        fetched = *given;
    } else {
        try {
            fetched = platform::net::readFetchAddress(text);
        } catch (const platform::net::AddressRefused& refusal) {
            throw address_refused_error(refusal);
        }
    }
    if (!url.host || url.host->empty()) {
        throw CoreError::invalidArgument("URL must have a host");
    }
    const std::string& host = *url.host;
    try {
        // IP literals, the local machine and private networks: judged by the host as the
        // standard reads it, then by the host the transfer connects to, the one fetched.
        platform::net::requirePublicHost(host);
        platform::net::requirePublicHost(fetched.host);
    } catch (const platform::net::AddressRefused& refusal) {
        throw address_refused_error(refusal);
    }
    // The domain match is made on a lowercased copy, so "GitHub.com" passes, while the message
    // still shows the host as written. Only the standard's host is matched; requireOneReading
    // below ties the fetched host to it.
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!isAllowedDomain(lower)) {
        throw CoreError::invalidArgument(
            fmt::format("Domain not in allowed list: {}. Allowed: {}", host, allowedList()));
    }
    // The whole text is searched, not only the path, so ".." anywhere, including the query,
    // refuses the address.
    if (text.find("..") != std::string_view::npos) {
        throw CoreError::invalidArgument("Path traversal patterns not allowed in URL");
    }
    if (url.path.find("//") != std::string::npos) {
        throw CoreError::invalidArgument("Path traversal patterns not allowed in URL");
    }
    // Runs last, after each reading has passed its own checks.
    requireOneReading(url, fetched);
    return url;
}

}  // namespace

// Passing no address makes validate read one from the text itself.
ParsedUrl validate_download_url(std::string_view text) { return validate(text, nullptr); }

void validate_fetch_address(const platform::net::FetchAddress& address) {
    validate(address.url, &address);
}

}  // namespace quorvale::core
