#pragma once
// Host names as a transfer uses them: the ASCII form of an international name, the same in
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

}  // namespace platform::net
