#include "instance/InstanceRequest.hpp"

namespace platform::instance {

Request parseRequest(std::string_view received) {
    const auto end = received.find('\n');
    if (end == std::string_view::npos)
        return received.size() > kMaxRequestBytes ? Request::unknown : Request::incomplete;
    if (end + 1 > kMaxRequestBytes) return Request::unknown;
    return received.substr(0, end + 1) == kShowRequest ? Request::show : Request::unknown;
}

bool isShownReply(std::string_view received) { return received == kShownReply; }

Reply parseReply(std::string_view received) {
    if (received == kShownReply) return Reply::shown;
    if (received == kEndingReply) return Reply::ending;
    return Reply::other;
}

}  // namespace platform::instance
