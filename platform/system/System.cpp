#include "system/System.hpp"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform::system {
namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<long long> parseInteger(std::string_view text) {
    text = trim(text);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> readFirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// A kernel cpu list such as "0-3,5,7-8"; malformed items are skipped.
std::set<long long> parseCpuList(std::string_view list) {
    std::set<long long> cpus;
    list = trim(list);
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        const std::size_t dash = item.find('-');
        const auto first = parseInteger(item.substr(0, dash));
        const auto last =
            dash == std::string_view::npos ? first : parseInteger(item.substr(dash + 1));
        // A bound on the range keeps a corrupt list from running away.
        if (first && last && *first >= 0 && *last >= *first && *last - *first < 65536) {
            for (long long c = *first; c <= *last; ++c) cpus.insert(c);
        }
    }
    return cpus;
}

}  // namespace

namespace detail {

std::optional<int> physicalCoreCountFrom(const fs::path& cpuSysDir) {
    const auto online = readFirstLine(cpuSysDir / "online");
    if (!online) return std::nullopt;
    std::set<std::pair<long long, long long>> cores;
    for (long long cpu : parseCpuList(*online)) {
        const fs::path topology = cpuSysDir / ("cpu" + std::to_string(cpu)) / "topology";
        const auto package = readFirstLine(topology / "physical_package_id");
        const auto core = readFirstLine(topology / "core_id");
        if (!package || !core) continue;
        const auto p = parseInteger(*package);
        const auto c = parseInteger(*core);
        if (p && c) cores.emplace(*p, *c);
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<int>(cores.size());
}

}  // namespace detail

int activeProcessorCount() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int physicalCoreCount() {
    if (auto n = detail::physicalCoreCountFrom("/sys/devices/system/cpu")) return *n;
    return activeProcessorCount();
}

}  // namespace platform::system
