#pragma once
// The download address policy: HTTPS only, a short list of public content hosts, no IP
// literals, no local or private-network names, no path traversal.
#include <string_view>

#include "quorvale/core/net/url.hpp"

namespace quorvale::core {

// Returns the parsed address when `url` may be downloaded from; otherwise throws CoreError
// InvalidArgument with the reason. Reads nothing but its argument.
ParsedUrl validate_download_url(std::string_view url);

}  // namespace quorvale::core
