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

// Refuses a host that is an IP address, the local machine ("localhost",
// "localhost.localdomain"), a name of one label ("intranet", completed by the resolver's search
// domains) or a name of a private network (".local", ".localhost", ".localdomain", ".internal",
// ".intranet", ".corp", ".home", ".lan"): throws AddressRefused with the rule it breaks. `host`
// is an ASCII host as FetchAddress gives it (an IPv6 address in brackets). Trailing dots are
// ignored, as the connection drops them.
void requirePublicHost(std::string_view host);

// Whether a numeric address (as inet_ntop writes it) belongs to the local machine or a private
// network: loopback, unspecified, private (10/8, 172.16/12, 192.168/16), carrier-grade NAT
// (100.64/10), link-local (169.254/16, fe80::/10), unique local (fc00::/7), and the IPv4-mapped
// and IPv4-compatible forms of those. Text that is no address counts as internal.
bool isInternalIp(std::string_view numeric);

}  // namespace platform::net
