#include "ml/ModelConfiguration.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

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

std::uint64_t defaultLoadMemoryBudget(const std::filesystem::path& folder) noexcept {
    constexpr std::uint64_t kPerStoredByte = 32;
    constexpr std::uint64_t kAllowance = std::uint64_t{64} << 20;  // literals, folded statements
    // A folder of more entries than any model has is counted no further: the budget only shrinks.
    constexpr int kMaxEntries = 100000;
    const std::uint64_t ceiling = defaultPredictionMemoryBudget();
    std::uint64_t stored = 0;
    try {
        namespace fs = std::filesystem;
        std::error_code ec;
        int entries = 0;
        for (fs::recursive_directory_iterator
                 it(folder, fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end && ++entries <= kMaxEntries; it.increment(ec)) {
            // Files linked into the folder count as the program reads them; folders linked into
            // it are not entered.
            std::error_code entryError;
            if (!fs::is_regular_file(it->status(entryError))) continue;
            const std::uintmax_t size = it->file_size(entryError);
            if (!entryError) stored = std::min<std::uint64_t>(stored + size, ceiling);
        }
    } catch (...) {
        // Memory for the walk ran out: what was counted stands.
    }
    const std::uint64_t justified = stored * kPerStoredByte + kAllowance;  // below 2^64: stored
    return std::min(justified, ceiling);                                   // is at most ceiling
}

}  // namespace platform::ml
