#pragma once
// Absolute URL parsing by the rules of the WHATWG URL Standard, as far as download addresses
// need it: scheme, authority with host and port, path, query and fragment.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvale::core {

struct ParsedUrl {
    std::string scheme;  // lower-case
    // Host as serialised by the standard: a domain lower-cased in its ASCII (punycode) form,
    // an IPv4 address in dotted decimal, or an IPv6 address in square brackets. Absent for
    // URLs without an authority.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // absent for no port or the scheme's default port
    std::string path;                   // percent-encoded, dot segments resolved
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool operator==(const ParsedUrl&) const = default;
};

// The reason a text is not a URL ("empty host", "invalid IPv4 address", ...).
class UrlParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses `input` as an absolute URL; throws UrlParseError when it is not one.
ParsedUrl parse_url(std::string_view input);

}  // namespace quorvale::core
