// What a later launch sends to the running copy over the launch socket.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.hpp"
#include "instance/InstanceRequest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::instance;
    const auto received = fuzz::asText(data, size);
    const Request request = parseRequest(received);
    if (request == Request::show && received.substr(0, kShowRequest.size()) != kShowRequest)
        fuzz::fail("a show request that does not start with the request line");
    if (request == Request::incomplete &&
        (received.find('\n') != std::string_view::npos || received.size() > kMaxRequestBytes))
        fuzz::fail("a whole line or an overlong one still waits for more");
    (void)isShownReply(received);
    return 0;
}
