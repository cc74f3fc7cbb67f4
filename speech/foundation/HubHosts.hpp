#pragma once
// Where the hub client's requests may go. The hub and its mirrors are public hosts: no request,
// neither the first nor a redirect hop, goes to an IP address, the local machine or a private
// network's name, nor connects to an address of the local machine or a private network, save
// to the hub's own configured address.
#include <functional>
#include <optional>

#include "net/HttpClient.hpp"
#include "net/Url.hpp"

namespace sonaveil::hub {

// The hub's address as the transfer reads it (ModelRegistry::baseURL); none when unreadable.
std::optional<platform::net::FetchAddress> hubAddress();

// Refuses `hop` when its host is an IP address, the local machine or a private network's name
// (platform::net::requirePublicHost), unless it is the host and port of `hub` itself: that one
// was chosen by whoever configured the process, never by a server's answer, so a request there
// reaches nothing the configuration did not already reach. Throws AddressRefused.
void requirePublicHostOrHub(const platform::net::FetchAddress& hop,
                            const std::optional<platform::net::FetchAddress>& hub);

// Refuses the connection of `hop` to `peer` when the peer is an address of the local machine or
// a private network (platform::net::isInternalIp), whatever name led there, unless `hop` is
// the host and port of `hub` itself. Throws AddressRefused (internalAddress).
void requirePublicPeerOrHub(const platform::net::FetchAddress& hop,
                            const platform::net::PeerAddress& peer,
                            const std::optional<platform::net::FetchAddress>& hub);

// The checks of every hop of one transfer and of every connection it opens, with the hub's
// address read once as it starts.
std::function<void(const platform::net::FetchAddress&)> hopCheck();
std::function<void(const platform::net::FetchAddress&, const platform::net::PeerAddress&)>
peerCheck();

}  // namespace sonaveil::hub
