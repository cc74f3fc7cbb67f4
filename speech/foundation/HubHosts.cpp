/*
 * Builds the address checks a transfer runs on each hop and on each connection it opens.
 * hubAddress reads the configured hub address; hopCheck and peerCheck each read it once and keep
 * it inside the function they return, so every later call of that function compares against the
 * same address. Both checks let through only the hub's exact host and port, and otherwise hand the
 * decision to the platform's public-host and internal-IP tests.
 */
#include "foundation/HubHosts.hpp"

#include "net/HostName.hpp"
#include "sonaveil/foundation/ModelRegistry.hpp"

namespace sonaveil::hub {

std::optional<platform::net::FetchAddress> hubAddress() {
    try {
        return platform::net::readFetchAddress(ModelRegistry::baseURL());
    } catch (const platform::net::AddressRefused&) {
        // An unreadable base address gives no hub, so isHub is false for every hop and no
        // exemption applies to any request.
        return std::nullopt;
    }
}

namespace {

// Another port of the same host is another service there, so the port counts too.
bool isHub(const platform::net::FetchAddress& hop,
           const std::optional<platform::net::FetchAddress>& hub) {
    return hub && hop.host == hub->host && hop.port == hub->port;
}

}  // namespace

void requirePublicHostOrHub(const platform::net::FetchAddress& hop,
                            const std::optional<platform::net::FetchAddress>& hub) {
    if (isHub(hop, hub)) return;
    platform::net::requirePublicHost(hop.host);
}

void requirePublicPeerOrHub(const platform::net::FetchAddress& hop,
                            const platform::net::PeerAddress& peer,
                            const std::optional<platform::net::FetchAddress>& hub) {
    if (isHub(hop, hub) || !platform::net::isInternalIp(peer.ip)) return;
    // When the peer has no IP text, the message says "not an IP address" instead of leaving the
    // parentheses empty.
    throw platform::net::AddressRefused(
        platform::net::AddressRefused::Reason::internalAddress,
        "Download host " + hop.host + " resolves to an internal network address (" +
            (peer.ip.empty() ? std::string("not an IP address") : peer.ip) +
            "), which is not allowed");
}

std::function<void(const platform::net::FetchAddress&)> hopCheck() {
    return [hub = hubAddress()](const platform::net::FetchAddress& hop) {
        requirePublicHostOrHub(hop, hub);
    };
}

std::function<void(const platform::net::FetchAddress&, const platform::net::PeerAddress&)>
peerCheck() {
    return [hub = hubAddress()](const platform::net::FetchAddress& hop,
                                const platform::net::PeerAddress& peer) {
        requirePublicPeerOrHub(hop, peer, hub);
    };
}

}  // namespace sonaveil::hub
