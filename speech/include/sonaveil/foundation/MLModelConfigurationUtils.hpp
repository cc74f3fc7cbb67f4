#pragma once
#include "ml/ModelConfiguration.hpp"

namespace sonaveil {

struct MLModelConfigurationUtils {
    // The given compute units, with low-precision accumulation on the GPU allowed.
    static platform::ml::ModelConfiguration defaultConfiguration(
        platform::ml::ComputeUnits computeUnits);
};

}  // namespace sonaveil
