#include "ml/ModelConfiguration.hpp"

#include <unistd.h>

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

std::uint64_t defaultPredictionMemoryBudget() noexcept {
    static const std::uint64_t budget = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGE_SIZE);
        if (pages <= 0 || pageSize <= 0) return std::uint64_t{1} << 30;
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2;
    }();
    return budget;
}

}  // namespace platform::ml
