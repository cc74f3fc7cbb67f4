/*
 * Checks the system-information queries in two ways. Fixture tests write fake sysfs and procfs
 * files into a per-test temporary directory and pass that directory to the detail parsers. A live
 * test calls the public queries on the running machine and checks only how the figures relate to
 * each other. SystemFixtureDir creates the directory in SetUp and removes it in TearDown, so each
 * test starts empty, and its write and cpu helpers build the file tree the parsers read.
 */
#include "system/System.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

namespace platform::system {
namespace {
namespace fs = std::filesystem;

class SystemFixtureDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // The name joins the process id with the current test's name, so parallel test processes
        // and different tests in one run get separate directories; the remove_all below clears
        // anything left by an earlier crashed run.
        dir_ = fs::temp_directory_path() /
               ("platform-system-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const fs::path& rel, const std::string& text) {
        fs::create_directories((dir_ / rel).parent_path());
        std::ofstream(dir_ / rel) << text;
    }
    // Writes the two topology files for one cpu: cpu(3, 0, 1) creates
    // cpu3/topology/physical_package_id holding "0" and cpu3/topology/core_id holding "1".
    void cpu(int index, int package, int core) {
        const std::string base = "cpu" + std::to_string(index) + "/topology/";
        write(base + "physical_package_id", std::to_string(package) + "\n");
        write(base + "core_id", std::to_string(core) + "\n");
    }

    fs::path dir_;
};

TEST_F(SystemFixtureDir, PhysicalCoresCountDistinctPackageAndCorePairsOfOnlineCpus) {
    // Two packages, two cores each, two hardware threads per core; cpu8 is offline.
    write("online", "0-7\n");
    int index = 0;
    for (int package = 0; package < 2; ++package)
        for (int core = 0; core < 2; ++core)
            for (int thread = 0; thread < 2; ++thread) cpu(index++, package, core);
    // cpu8 has topology files but lies outside the online range 0-7, so it must not be counted;
    // the loop above gives 8 cpus over 4 distinct (package, core) pairs, and counting cpu8 would
    // give 5.
    cpu(8, 2, 0);
    EXPECT_EQ(detail::physicalCoreCountFrom(dir_), 4);

    // Only the online list changes and the files stay, so this checks that the count follows the
    // list: the pairs (0,0), (0,1), (0,1) collapse to 2.
    write("online", "0,2-3\n");  // cpus 0 (0,0), 2 (0,1), 3 (0,1)
    EXPECT_EQ(detail::physicalCoreCountFrom(dir_), 2);

    write("online", "garbage\n");
    EXPECT_EQ(detail::physicalCoreCountFrom(dir_), std::nullopt);
    EXPECT_EQ(detail::physicalCoreCountFrom(dir_ / "missing"), std::nullopt);
}

TEST_F(SystemFixtureDir, StatusAndCpuinfoFieldsAreParsed) {
    write("status", "Name:\tx\nThreads:\t7\nVmHWM:\t  2048 kB\nVmRSS:\t1024 kB\n");
    EXPECT_EQ(detail::statusFieldNumber(dir_ / "status", "Threads"), 7);
    // The kB figure is multiplied by 1024, and the VmHWM line below has extra spaces after the tab
    // that the parser has to skip.
    EXPECT_EQ(detail::statusFieldBytes(dir_ / "status", "VmRSS"), 1024u * 1024u);
    EXPECT_EQ(detail::statusFieldBytes(dir_ / "status", "VmHWM"), 2048u * 1024u);
    EXPECT_EQ(detail::statusFieldBytes(dir_ / "status", "VmSwap"), std::nullopt);
    EXPECT_EQ(detail::statusFieldBytes(dir_ / "nothing", "VmRSS"), std::nullopt);

    write("cpuinfo", "processor\t: 0\nvendor_id\t: X\nmodel name\t: Example CPU @ 3.00GHz\n");
    EXPECT_EQ(detail::cpuBrandFrom(dir_ / "cpuinfo"), "Example CPU @ 3.00GHz");
    // With no "model name" line, the expected brand comes from the Hardware line instead.
    write("cpuinfo", "processor\t: 0\nHardware\t: Board 9\n");
    EXPECT_EQ(detail::cpuBrandFrom(dir_ / "cpuinfo"), "Board 9");
    write("cpuinfo", "processor\t: 0\n");
    EXPECT_EQ(detail::cpuBrandFrom(dir_ / "cpuinfo"), std::nullopt);
}

TEST(System, LiveQueriesGivePlausibleFigures) {
    EXPECT_GE(physicalCoreCount(), 1);
    EXPECT_LE(physicalCoreCount(), activeProcessorCount());
    EXPECT_LE(activeProcessorCount(), totalProcessorCount());

    // A second thread that lives until the count has been read.
    std::latch counted(1);
    // The latch keeps this thread alive until count_down, so the count read below includes at
    // least this thread and the main one; jthread joins when it goes out of scope.
    std::jthread extra([&] { counted.wait(); });
    const auto threads = processThreadCount();
    counted.count_down();
    ASSERT_TRUE(threads.has_value());
    EXPECT_GE(*threads, 2);

    const auto rss = residentMemoryBytes();
    const auto peak = peakResidentMemoryBytes();
    ASSERT_TRUE(rss && peak);
    EXPECT_GT(*rss, 0u);
    EXPECT_GE(*peak, *rss);
    ASSERT_TRUE(physicalMemoryBytes().has_value());
    EXPECT_GT(*physicalMemoryBytes(), *rss);

    const auto kernel = kernelRelease();
    ASSERT_TRUE(kernel.has_value());
    EXPECT_EQ(kernel->name, "Linux");
    EXPECT_FALSE(kernel->release.empty());
}

}  // namespace
}  // namespace platform::system
