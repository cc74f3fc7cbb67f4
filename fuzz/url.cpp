// Address parsing and the download address policy of the core, and the address reading of the
// network layer with its host rules.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "FuzzSupport.hpp"
#include "net/HostName.hpp"
#include "net/Url.hpp"
#include "quorvale/core/error.hpp"
#include "quorvale/core/models/url_policy.hpp"
#include "quorvale/core/net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::asText(data, size));
    try {
        const auto parsed = quorvale::core::parse_url(text);
        if (parsed.scheme.empty()) fuzz::fail("a parsed address without a scheme");
    } catch (const quorvale::core::UrlParseError&) {
    }
    std::optional<platform::net::FetchAddress> fetched;
    try {
        fetched = platform::net::readFetchAddress(text);
        for (const char c : fetched->host) {
            // The transfer is handed this host: it must never convert a name itself.
            if (static_cast<unsigned char>(c) >= 0x80) fuzz::fail("a fetch host that is not ASCII");
        }
    } catch (const platform::net::AddressRefused&) {
    }
    bool publicHost = false;
    if (fetched) {
        try {
            platform::net::requirePublicHost(fetched->host);
            publicHost = true;
        } catch (const platform::net::AddressRefused&) {
        }
    }
    try {
        const auto allowed = quorvale::core::validate_download_url(text);
        if (allowed.scheme != "https" || !allowed.host || allowed.host->empty()) {
            fuzz::fail("the policy admitted an address without https and a host");
        }
        if (!publicHost) fuzz::fail("the policy admitted a local host as the transfer reads it");
    } catch (const quorvale::core::CoreError&) {
    }
    if (const auto parts = platform::net::parseUrl(text)) (void)parts->host.size();
    const std::string redacted = platform::net::redactForLog(text);
    if (redacted.find_first_of("?#") != std::string::npos) {
        // A query may hold a signed token; a log line never keeps it.
        fuzz::fail("redactForLog kept a query or fragment: " + redacted);
    }
    return 0;
}
