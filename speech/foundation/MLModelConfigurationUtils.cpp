#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"

namespace sonaveil {

platform::ml::ModelConfiguration MLModelConfigurationUtils::defaultConfiguration(
    platform::ml::ComputeUnits computeUnits) {
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

}  // namespace sonaveil
