#include "ml/ModelConfiguration.hpp"

namespace platform::ml {

std::string_view computeUnitsName(ComputeUnits units) noexcept {
    switch (units) {
        case ComputeUnits::cpuOnly:
            return "cpuOnly";
        case ComputeUnits::cpuAndGPU:
            return "cpuAndGPU";
        case ComputeUnits::all:
            return "all";
        case ComputeUnits::cpuAndNeuralEngine:
            return "cpuAndNeuralEngine";
    }
    return "all";
}

std::optional<ComputeUnits> computeUnitsFromName(std::string_view name) noexcept {
    for (auto u : {ComputeUnits::cpuOnly, ComputeUnits::cpuAndGPU, ComputeUnits::all,
                   ComputeUnits::cpuAndNeuralEngine}) {
        if (computeUnitsName(u) == name) return u;
    }
    return std::nullopt;
}

}  // namespace platform::ml
