#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonaveil::SystemInfo {

// One line describing the host, e.g.
// "Linux 6.1.0-18-amd64, arch=x86_64, chip=<cpu>, cores=8/8, mem=31.2 GB, rosetta=false".
std::string summary();

// Current and peak resident memory of this process; nothing when the kernel does not tell.
std::optional<std::uint64_t> residentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();

// A byte count in binary units (1024), the way memory sizes are usually shown: "512 bytes",
// "12 KB", "3.5 MB", "15.52 GB".
std::string formatMemoryBytes(std::uint64_t bytes);

}  // namespace sonaveil::SystemInfo
