#pragma once

#include <filesystem>
#include <optional>

// Facts about the host. Each query reads the kernel's files anew and yields the documented
// fallback when a file is missing or unreadable; none throws.
namespace platform::system {

// Distinct physical cores of the online processors, from /sys/devices/system/cpu (package id and
// core id per processor); falls back to the online processor count, and to 1.
int physicalCoreCount();
// Processors currently online (at least 1).
int activeProcessorCount();

// The parser behind physicalCoreCount, open to tests with fixture folders.
namespace detail {
std::optional<int> physicalCoreCountFrom(const std::filesystem::path& cpuSysDir);
}  // namespace detail

}  // namespace platform::system
