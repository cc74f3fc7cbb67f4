#pragma once
// Standard reason phrases of HTTP status codes.
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// The phrase registered for `status` ("Not Found" for 404), or none for an unassigned code.
std::optional<std::string_view> reasonPhrase(long status);

// "404 Not Found"; "599 <unknown status code>" for an unassigned code.
std::string statusText(long status);

}  // namespace platform::net
