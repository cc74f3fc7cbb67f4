#include "foundation/HubHosts.hpp"

#include "net/HostName.hpp"
#include "sonaveil/foundation/ModelRegistry.hpp"

namespace sonaveil::hub {

std::optional<platform::net::FetchAddress> hubAddress() {
    try {
        return platform::net::readFetchAddress(ModelRegistry::baseURL());
    } catch (const platform::net::AddressRefused&) {
        return std::nullopt;
    }
}

void requirePublicHostOrHub(const platform::net::FetchAddress& hop,
                            const std::optional<platform::net::FetchAddress>& hub) {
    // Another port of the same host is another service there, so the port counts too.
    if (hub && hop.host == hub->host && hop.port == hub->port) return;
    platform::net::requirePublicHost(hop.host);
}

std::function<void(const platform::net::FetchAddress&)> hopCheck() {
    return [hub = hubAddress()](const platform::net::FetchAddress& hop) {
        requirePublicHostOrHub(hop, hub);
    };
}

}  // namespace sonaveil::hub
