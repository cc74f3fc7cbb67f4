/*
 * Answers host and process queries from kernel files under /proc and /sys, sysconf and uname, each
 * through a small parser that gives nothing on a missing file or malformed text. Public queries
 * pass fixed paths to the detail parsers, which take paths so fixture files can stand in.
 * Processor counts fall back from physical cores to online processors and finally to 1, so they
 * are always at least 1.
 */
#include "system/System.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

namespace platform::system {
namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return std::string(text.substr(b, e - b));
}

std::optional<long long> parseInteger(std::string_view text) {
    const std::string t = trim(text);
    long long value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // Surrounding spaces are trimmed and a leading '-' is accepted, but text after the digits is
    // ignored, so "1234 kB" gives 1234. Empty text, or a value beyond long long, gives nothing.
    if (ec != std::errc() || end == t.data()) return std::nullopt;
    return value;
}

std::optional<std::string> readFirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    // Nothing when the file cannot be opened or is empty; the newline is not kept.
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// Parses a kernel cpu list such as "0-3,5,7-8".
std::set<int> parseCpuList(std::string_view list) {
    std::set<int> cpus;
    std::size_t pos = 0;
    const std::string text = trim(list);
    while (pos < text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        const std::string_view item(text.data() + pos, comma - pos);
        const std::size_t dash = item.find('-');
        const auto first = parseInteger(item.substr(0, dash));
        const auto last =
            dash == std::string_view::npos ? first : parseInteger(item.substr(dash + 1));
        // Items that do not parse, run backwards or start below 0 are skipped, and a span may be
        // at most 65536 processors wide: "0-3,5" gives {0,1,2,3,5}, while "3-1" adds nothing.
        if (first && last && *first >= 0 && *last >= *first && *last - *first < 65536) {
            for (long long c = *first; c <= *last; ++c) cpus.insert(static_cast<int>(c));
        }
        pos = comma + 1;
    }
    return cpus;
}

int sysconfCount(int name) {
    const long n = ::sysconf(name);
    // sysconf's -1 on failure, or a 0, becomes 1, so every count is at least 1.
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

namespace detail {

std::optional<int> physicalCoreCountFrom(const fs::path& cpuSysDir) {
    const auto online = readFirstLine(cpuSysDir / "online");
    if (!online) return std::nullopt;
    // Processors on one core report the same (package, core) pair, so the set counts each core
    // once. If cpu0 and cpu2 are at package 0 core 0, and cpu1 and cpu3 are at core 1, the count
    // is 2.
    std::set<std::pair<long long, long long>> cores;
    for (int cpu : parseCpuList(*online)) {
        const fs::path topology = cpuSysDir / ("cpu" + std::to_string(cpu)) / "topology";
        const auto package = readFirstLine(topology / "physical_package_id");
        const auto core = readFirstLine(topology / "core_id");
        // A processor without readable topology is skipped; the result is nothing only when no
        // processor yields a pair.
        if (!package || !core) continue;
        const auto p = parseInteger(*package);
        const auto c = parseInteger(*core);
        if (p && c) cores.emplace(*p, *c);
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<int>(cores.size());
}

std::optional<long long> statusFieldNumber(const fs::path& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    const std::string prefix = key + ":";
    while (std::getline(in, line)) {
        // Only lines beginning with the key plus a colon match, so "Vm" never matches "VmRSS:".
        // The first match decides, even if its number does not parse.
        if (line.rfind(prefix, 0) != 0) continue;
        std::string rest = trim(std::string_view(line).substr(prefix.size()));
        const std::size_t space = rest.find(' ');
        // The value runs to the first space after trimming: "VmRSS:   1234 kB" gives 1234.
        return parseInteger(std::string_view(rest).substr(0, space));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> statusFieldBytes(const fs::path& statusFile, const std::string& key) {
    // The kernel reports these fields in kB (KiB).
    const auto kib = statusFieldNumber(statusFile, key);
    if (!kib || *kib < 0) return std::nullopt;
    // 1234 kB becomes 1263616 bytes; a negative count gives nothing.
    return static_cast<std::uint64_t>(*kib) * 1024u;
}

std::optional<std::string> cpuBrandFrom(const fs::path& cpuinfoFile) {
    std::ifstream in(cpuinfoFile);
    std::string line;
    std::optional<std::string> hardware;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim(std::string_view(line).substr(0, colon));
        const std::string value = trim(std::string_view(line).substr(colon + 1));
        if (value.empty()) continue;
        // The first non-empty "model name" wins at once; a "Hardware" value is used only when no
        // model name appears anywhere in the file.
        if (key == "model name") return value;
        if (key == "Hardware" && !hardware) hardware = value;
    }
    return hardware;
}

}  // namespace detail

int activeProcessorCount() { return sysconfCount(_SC_NPROCESSORS_ONLN); }

int totalProcessorCount() { return sysconfCount(_SC_NPROCESSORS_CONF); }

int physicalCoreCount() {
    if (auto n = detail::physicalCoreCountFrom("/sys/devices/system/cpu")) return *n;
    return activeProcessorCount();
}

namespace {
// Built with the thread sanitizer (GCC's macro, or Clang's feature test).
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif
}  // namespace

int libraryComputeThreads() { return kThreadSanitizer ? 1 : std::max(1, physicalCoreCount()); }

std::optional<int> processThreadCount() {
    const auto n = detail::statusFieldNumber("/proc/self/status", "Threads");
    // A thread count of zero or below is treated as unreadable.
    if (!n || *n <= 0) return std::nullopt;
    return static_cast<int>(*n);
}

std::optional<std::uint64_t> residentMemoryBytes() {
    return detail::statusFieldBytes("/proc/self/status", "VmRSS");
}

std::optional<std::uint64_t> peakResidentMemoryBytes() {
    return detail::statusFieldBytes("/proc/self/status", "VmHWM");
}

std::optional<std::uint64_t> physicalMemoryBytes() {
    return detail::statusFieldBytes("/proc/meminfo", "MemTotal");
}

std::optional<std::string> cpuBrandString() { return detail::cpuBrandFrom("/proc/cpuinfo"); }

std::optional<KernelRelease> kernelRelease() {
    struct utsname info {};
    if (::uname(&info) != 0) return std::nullopt;
    // The uname fields are copied into owned strings, so the result outlives the local struct.
    return KernelRelease{info.sysname, info.release, info.machine};
}

const char* buildArchitecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "i386";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    // Only 64-bit RISC-V is named; a 32-bit RISC-V build falls through to "unknown".
    return "riscv64";
#else
    return "unknown";
#endif
}

}  // namespace platform::system
