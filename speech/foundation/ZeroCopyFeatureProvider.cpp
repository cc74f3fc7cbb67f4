/*
 * Forwards one named output of a provider as a named input by reusing the diarizer provider's
 * forwarding and rebuilding its feature map as a ZeroCopyFeatureProvider.
 */
#include "sonaveil/foundation/ZeroCopyFeatureProvider.hpp"

#include "sonaveil/foundation/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonaveil {

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::forwarding(
    const platform::ml::FeatureProvider& source, const std::string& outputName,
    const std::string& inputName) {
    auto forwarded = ZeroCopyDiarizerFeatureProvider::forwarding(source, outputName, inputName);
    // A missing source output propagates as nullptr.
    if (!forwarded) return nullptr;
    return std::make_shared<ZeroCopyFeatureProvider>(forwarded->features());
}

}  // namespace sonaveil
