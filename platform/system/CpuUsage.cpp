/*
 * Reads this process's user plus system clock ticks from a stat file, converts them to
 * nanoseconds, and turns the change between two readings into a share of one core. The sampler
 * reads once when it is made. Each sample() measures against the stored reading and then replaces
 * it, so successive samples cover back-to-back intervals.
 */
#include "system/CpuUsage.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace platform::system {

namespace detail {

std::optional<std::uint64_t> cpuTicksFromStat(const std::filesystem::path& statFile) {
    std::ifstream in(statFile);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may hold anything: the fields follow the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    // After the name: state (3), ppid ... minflt ... utime (14), stime (15).
    std::string field;
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    for (int index = 3; index <= 15; ++index) {
        if (!(fields >> field)) return std::nullopt;
        if (index < 14) continue;
        std::uint64_t value = 0;
        std::istringstream number(field);
        // Each of utime and stime must be one numeric token with nothing after it. A field such as
        // "12x", or a field that is missing, fails the whole read rather than giving a partial
        // sum.
        if (!(number >> value) || !number.eof()) return std::nullopt;
        (index == 14 ? utime : stime) = value;
    }
    return utime + stime;
}

}  // namespace detail

std::optional<std::chrono::nanoseconds> processCpuTime() {
    const auto ticks = detail::cpuTicksFromStat("/proc/self/stat");
    const long perSecond = sysconf(_SC_CLK_TCK);
    if (!ticks || perSecond <= 0) return std::nullopt;
    // Ticks are divided by ticks per second and scaled to nanoseconds in long double: 250 ticks at
    // 100 per second give 2.5 s, that is 2500000000 ns.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(
        static_cast<long double>(*ticks) * 1e9L / static_cast<long double>(perSecond)));
}

CpuUsageSampler::CpuUsageSampler(CpuTimeSource cpuTime, Clock clock)
    : cpuTime_(cpuTime ? std::move(cpuTime) : CpuTimeSource(processCpuTime)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
    lastCpu_ = cpuTime_();
    lastTime_ = clock_();
}

std::optional<double> CpuUsageSampler::sample() {
    const auto cpu = cpuTime_();
    const auto now = clock_();
    // A failed reading leaves the stored pair untouched, so the next good sample spans back to the
    // last good reading.
    if (!cpu) return std::nullopt;
    const auto previousCpu = lastCpu_;
    const auto previousTime = lastTime_;
    lastCpu_ = cpu;
    lastTime_ = now;
    // A sampler that could not read the time at first starts counting from here.
    if (!previousCpu) return 0.0;
    const double wall = std::chrono::duration<double>(now - previousTime).count();
    if (wall <= 0.0) return 0.0;
    const double used = std::chrono::duration<double>(*cpu - *previousCpu).count();
    // For example, 0.5 s of processor time over 0.25 s of wall time reads 200; processor time that
    // did not grow reads 0.
    return used > 0.0 ? 100.0 * used / wall : 0.0;
}

}  // namespace platform::system
