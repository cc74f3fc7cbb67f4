#pragma once
// Reading addresses: their parts, and a form that is safe to write to a log.
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

struct UrlParts {
    std::string scheme;        // lower case
    std::string host;          // lower case; empty when the address has none
    std::optional<long> port;  // only when the address names one
};

// Splits an absolute address of any scheme; none when it does not parse.
std::optional<UrlParts> parseUrl(std::string_view url);

// The address without user name, password, query and fragment, for log lines: those may
// carry credentials or signed tokens.
std::string redactForLog(std::string_view url);

}  // namespace platform::net
