#pragma once
// Reading addresses: their parts, the reading a transfer fetches, and a form that is safe to
// write to a log.
#include <optional>
#include <stdexcept>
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

// One request's address as libcurl reads it for the transfer: the host, port and scheme it
// connects to, whatever another URL parser makes of the same text.
struct FetchAddress {
    std::string url;     // the text as given
    std::string scheme;  // lower case
    std::string host;    // lower case; an international name in its ASCII (punycode) form
    long port = 0;       // the port connected to: the scheme's default when none is named
};

// An address refused before any request is made to it.
class AddressRefused : public std::invalid_argument {
  public:
    enum class Reason {
        unreadable,       // libcurl cannot read it as an address
        userInformation,  // it names a user, password or login options
        backslash,        // a backslash comes before its path
        ipAddress,        // its host is an IP address (requirePublicHost)
        localHost,        // its host is the local machine (requirePublicHost)
        internalName,     // its host is a private network's name (requirePublicHost)
        internalAddress,  // its host resolves to the local machine or a private network
    };
    AddressRefused(Reason reason, const std::string& message)
        : std::invalid_argument(message), reason_(reason) {}
    Reason reason() const noexcept { return reason_; }

  private:
    Reason reason_;
};

// libcurl's own reading of `url` as a transfer address, parsed as the transfer parses it.
// Refuses addresses with user information and addresses with a backslash before the path:
// other URL parsers end the host at a backslash where libcurl keeps it in the user name, so
// "https://a.example\@b.example/" would be checked as one host and fetched from another.
// An international host name is turned into its ASCII form here (domainToAscii), and the
// transfer is given that ASCII address, so neither depends on the process locale.
// Throws AddressRefused.
FetchAddress readFetchAddress(std::string_view url);

// The address without user name, password, query and fragment, for log lines: those may
// carry credentials or signed tokens.
std::string redactForLog(std::string_view url);

}  // namespace platform::net
