#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// Facts about the host and this process. Each query reads the kernel's files anew and yields
// nothing (or the documented fallback) when a file is missing or unreadable; none throws.
namespace platform::system {

// Distinct physical cores of the online processors, from /sys/devices/system/cpu (package id and
// core id per processor); falls back to the online processor count, and to 1.
int physicalCoreCount();
// The most threads a prebuilt compute library (OpenBLAS, whisper.cpp's ggml) may split one
// computation over: the physical cores; one in a build with the thread sanitizer. Those libraries
// are not built with the sanitizer, so their workers meet at barriers it cannot see, and it
// would take every hand-off between them for a race; computing on the calling thread alone
// leaves nothing unseen between their threads, and no suppression has to name them.
int libraryComputeThreads();
// Processors currently online, and processors configured in the system.
int activeProcessorCount();
int totalProcessorCount();

// Threads of this process (/proc/self/status "Threads:").
std::optional<int> processThreadCount();
// Current and peak resident set of this process in bytes (/proc/self/status VmRSS, VmHWM).
std::optional<std::uint64_t> residentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();
// Physical memory of the host in bytes (/proc/meminfo MemTotal).
std::optional<std::uint64_t> physicalMemoryBytes();

// The CPU's brand text (/proc/cpuinfo "model name", else "Hardware"), absent when unknown.
std::optional<std::string> cpuBrandString();

struct KernelRelease {
    std::string name;     // e.g. "Linux"
    std::string release;  // e.g. "6.1.0-18-amd64"
    std::string machine;  // e.g. "x86_64"
};
std::optional<KernelRelease> kernelRelease();

// The processor architecture this program was built for ("x86_64", "aarch64", ...).
const char* buildArchitecture();

// Parsers behind the queries above, open to tests with fixture files.
namespace detail {
std::optional<int> physicalCoreCountFrom(const std::filesystem::path& cpuSysDir);
std::optional<std::uint64_t> statusFieldBytes(const std::filesystem::path& statusFile,
                                              const std::string& key);
std::optional<long long> statusFieldNumber(const std::filesystem::path& file,
                                           const std::string& key);
std::optional<std::string> cpuBrandFrom(const std::filesystem::path& cpuinfoFile);
}  // namespace detail

}  // namespace platform::system
