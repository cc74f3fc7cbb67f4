/*
 * Builds a one-line description of the host for logs and formats byte counts in binary units.
 * summary joins the kernel, architecture, CPU brand, active and total cores, and memory from the
 * platform::system queries. Each query that yields nothing is replaced with a placeholder. The
 * resident-memory functions forward straight to the platform layer.
 */
#include "sonaveil/foundation/SystemInfo.hpp"

#include <cstdio>

#include "system/System.hpp"
#include "foundation/NumberText.hpp"

namespace sonaveil::SystemInfo {

std::string formatMemoryBytes(std::uint64_t bytes) {
    // Counts below 1024 are printed exactly, with the singular for 1.
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // Larger units show more decimals, trailing zeros dropped.
    static constexpr int kDecimals[] = {0, 1, 2, 2, 2, 2};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Divides by 1024 until the value is below 1024 or the unit is EB. For example, 1572864 bytes
    // gives 1536 KB, then 1.5 MB, printed with one decimal as "1.5 MB".
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    // The C locale guarantees '.' as the decimal separator, which the trimming below looks for.
    detail::formatInCLocale(text, sizeof text, "%.*f", kDecimals[unit], value);
    std::string number = text;
    // Zeros are trimmed only after a decimal point, so "10 KB" keeps its zero. A 2 GiB value
    // prints "2.00" and is trimmed to "2 GB".
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + kUnits[unit];
}

std::string summary() {
    namespace sys = platform::system;
    std::string line;
    if (const auto kernel = sys::kernelRelease()) {
        line = kernel->name + " " + kernel->release;
    } else {
        line = "Linux unknown";
    }
    line += ", arch=";
    line += sys::buildArchitecture();
    line += ", chip=" + sys::cpuBrandString().value_or("UnknownChip");
    line += ", cores=" + std::to_string(sys::activeProcessorCount()) + "/" +
            std::to_string(sys::totalProcessorCount());
    const auto memory = sys::physicalMemoryBytes();
    line += ", mem=" + (memory ? formatMemoryBytes(*memory) : std::string("unknown"));
    // Native Linux builds never run translated.
    line += ", rosetta=false";
    return line;
}

std::optional<std::uint64_t> residentMemoryBytes() {
    return platform::system::residentMemoryBytes();
}

std::optional<std::uint64_t> peakResidentMemoryBytes() {
    return platform::system::peakResidentMemoryBytes();
}

}  // namespace sonaveil::SystemInfo
