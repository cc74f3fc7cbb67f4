#pragma once
// Host names as a transfer uses them: the ASCII form of an international name, and the rule
// that keeps a request away from the local machine and private networks. Both are the same in
// every process locale.
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// The ASCII form of a domain by UTS #46 as the URL standard applies it (nontransitional
// processing with the bidirectional and joiner checks; hyphen places and DNS lengths are not
// checked), lower-cased; none when the name has no valid ASCII form. An ASCII name without
// punycode labels is only lower-cased.
std::optional<std::string> domainToAscii(std::string_view domain);

// Refuses a host that is an IP address, the local machine ("localhost") or a name of a private
// network (".local", ".localhost", ".internal", ".intranet", ".corp", ".home", ".lan"): throws
// AddressRefused with the rule it breaks. `host` is an ASCII host as FetchAddress gives it (an
// IPv6 address in brackets). One trailing dot is ignored, as the connection drops it.
void requirePublicHost(std::string_view host);

}  // namespace platform::net
