#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

// How busy this process keeps the processors.
namespace platform::system {

// Processor time this process has used, user plus system, from /proc/self/stat.
std::optional<std::chrono::nanoseconds> processCpuTime();

// The process's share of the processors since the previous sample, in percent of one core
// (a process keeping two cores busy reads 200). The first sample covers the time since the
// sampler was made.
class CpuUsageSampler {
  public:
    using CpuTimeSource = std::function<std::optional<std::chrono::nanoseconds>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Sources default to this process's processor time and the steady clock.
    explicit CpuUsageSampler(CpuTimeSource cpuTime = {}, Clock clock = {});

    // Nothing when the processor time cannot be read; 0 when no time has passed.
    std::optional<double> sample();

  private:
    CpuTimeSource cpuTime_;
    Clock clock_;
    std::optional<std::chrono::nanoseconds> lastCpu_;
    std::chrono::steady_clock::time_point lastTime_;
};

namespace detail {
// User plus system time in clock ticks from a stat file in the form of /proc/<pid>/stat
// (the command name in parentheses may itself hold spaces and parentheses).
std::optional<std::uint64_t> cpuTicksFromStat(const std::filesystem::path& statFile);
}  // namespace detail

}  // namespace platform::system
