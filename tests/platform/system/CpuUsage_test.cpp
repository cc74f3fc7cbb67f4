#include "system/CpuUsage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace platform::system {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(CpuUsageTest, ReadsUserAndSystemTicksAfterTheCommandName) {
    const fs::path dir = fs::temp_directory_path() / ("cpu_usage_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::uint64_t> ticks;
    };
    const std::vector<Case> cases{
        {"plain", "42 (parlowen) S 1 42 42 0 -1 4194560 100 0 0 0 250 37 0 0 20 0 9 0", 287},
        {"name with spaces and parentheses",
         "42 (a) b (c)) R 1 42 42 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 9 0", 10},
        {"truncated", "42 (parlowen) S 1 42 42 0 -1 4194560 100 0 0 0 250", std::nullopt},
        {"no name", "42 parlowen S 1 42 42 0 -1 4194560 100 0 0 0 250 37", std::nullopt},
        {"not a number", "42 (x) S 1 42 42 0 -1 4194560 100 0 0 0 2x0 37 0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "stat";
        std::ofstream(file) << c.content << "\n";
        EXPECT_EQ(detail::cpuTicksFromStat(file), c.ticks);
    }
    EXPECT_EQ(detail::cpuTicksFromStat(dir / "missing"), std::nullopt);
    fs::remove_all(dir);
}

TEST(CpuUsageTest, SampleIsTheShareOfOneCoreSinceTheLastSample) {
    std::optional<std::chrono::nanoseconds> cpu = 10s;
    auto now = std::chrono::steady_clock::time_point(100s);
    CpuUsageSampler sampler([&] { return cpu; }, [&] { return now; });

    cpu = 10s + 500ms;  // half a second of processor time in two seconds
    now += 2s;
    EXPECT_DOUBLE_EQ(*sampler.sample(), 25.0);
    cpu = *cpu + 3s;  // two cores busy for the next 1.5 s
    now += 1500ms;
    EXPECT_DOUBLE_EQ(*sampler.sample(), 200.0);
    EXPECT_DOUBLE_EQ(*sampler.sample(), 0.0);  // no time passed

    cpu.reset();  // unreadable: no sample; the next one covers the time since the last good one
    now += 1s;
    EXPECT_EQ(sampler.sample(), std::nullopt);
    cpu = 20s;  // 6.5 s of processor time in the 2 s since
    now += 1s;
    EXPECT_DOUBLE_EQ(*sampler.sample(), 325.0);
}

TEST(CpuUsageTest, SeesThisProcessBusy) {
    CpuUsageSampler sampler;
    const auto start = processCpuTime();
    ASSERT_TRUE(start);
    // Spin until the kernel has counted some processor time (its clock ticks are coarse).
    volatile double sink = 0;
    while (*processCpuTime() - *start < 50ms) {
        for (int i = 0; i < 100000; ++i) sink = sink + i * 0.5;
    }
    const auto share = sampler.sample();
    ASSERT_TRUE(share);
    EXPECT_GT(*share, 0.0);
}

}  // namespace
}  // namespace platform::system
