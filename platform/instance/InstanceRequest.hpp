#pragma once
// The one-line requests a later launch sends to the running copy, and their replies.
#include <cstddef>
#include <string_view>

namespace platform::instance {

inline constexpr std::string_view kShowRequest = "show\n";
inline constexpr std::string_view kShownReply = "shown\n";
inline constexpr std::string_view kUnknownReply = "unknown\n";
// The running copy is ending: the launch waits for it to end, then runs.
inline constexpr std::string_view kEndingReply = "ending\n";
// A request is one short line; more without a line end is not a request of ours.
inline constexpr std::size_t kMaxRequestBytes = 64;

enum class Request { incomplete, show, unknown };
enum class Reply { shown, ending, other };

// Reads the request at the start of what a peer has sent so far.
Request parseRequest(std::string_view received);

// Whether the running copy answered that it showed its window.
bool isShownReply(std::string_view received);
// What the running copy answered, from all it sent before it closed the connection.
Reply parseReply(std::string_view received);

}  // namespace platform::instance
