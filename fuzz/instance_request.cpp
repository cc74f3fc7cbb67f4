// What a later launch sends to the running copy over the launch socket, and its replies.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.hpp"
#include "instance/InstanceRequest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::instance;
    const auto received = fuzz::asText(data, size);
    const Request request = parseRequest(received);
    // A show result counts only if the received text begins with the whole request line, so a text
    // that merely resembles it must never be read as a show request.
    if (request == Request::show && received.substr(0, kShowRequest.size()) != kShowRequest)
        fuzz::fail("a show request that does not start with the request line");
    // Incomplete is allowed only while no newline has arrived and the text still fits in
    // kMaxRequestBytes; once either is false, the reader must have reached a decision.
    if (request == Request::incomplete &&
        (received.find('\n') != std::string_view::npos || received.size() > kMaxRequestBytes))
        fuzz::fail("a whole line or an overlong one still waits for more");
    const Reply reply = parseReply(received);
    // Both checks read the same text, so they must agree both ways: shown by one exactly when
    // shown by the other.
    if ((reply == Reply::shown) != isShownReply(received))
        fuzz::fail("the reply reader and the shown check disagree");
    if (reply == Reply::ending && received != kEndingReply)
        fuzz::fail("an ending reply that is not the ending line");
    return 0;
}
