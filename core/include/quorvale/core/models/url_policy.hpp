#pragma once
// The download address policy: HTTPS only, a short list of public content hosts, no IP
// literals, no local or private-network names, no path traversal, and no address that the
// transfer (libcurl) would read otherwise: none with user information or a backslash before
// its path, none whose host, port or scheme libcurl reads differently.
#include <string_view>

#include "quorvale/core/net/url.hpp"

namespace quorvale::core {

// Returns the parsed address when `url` may be downloaded from; otherwise throws CoreError
// InvalidArgument with the reason. Reads nothing but its argument: the outcome is the same in
// every process locale.
ParsedUrl validate_download_url(std::string_view url);

}  // namespace quorvale::core
