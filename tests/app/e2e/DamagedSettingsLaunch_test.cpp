// The real binary launched over a settings file whose prompt list was cut inside its line, with
// an earlier copy of a list on the next line: the file as it was is kept beside it, byte for
// byte, before the launch writes to it, and the debug log says where.
#include <gtest/gtest.h>

#include <QProcess>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "XvfbServer.hpp"

// Xlib's macros clash with Qt's names: after every Qt header.
#include "AppProcessSupport.hpp"
#include "TestPaths.hpp"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::waitUntil;

TEST(DamagedSettingsLaunchTest, KeepsTheSettingsFileAsItWasBesideIt) {
    testing::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.use()) << "Xvfb could not be started";
    ::testsupport::TempDir temp;
    const fs::path support = temp.path() / "data" / "quorvale";
    const fs::path folder = temp.path() / "config" / "quorvale";
    const fs::path runtime = temp.path() / "run";
    fs::create_directories(folder);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (temp.path() / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    // The settings the launch needs come first: the open quote takes every line after it.
    const std::string earlierId = "5A1D2C3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    const std::string damaged =
        "[General]\n"
        "com.quorvale.debugLoggingEnabled=true\n"
        "hasCompletedOnboarding=true\n"
        "com.quorvale.namedPrompts=\"@ByteArray([{\\\"id\\\":\\\"3F2504E0-4F89-41D3-9A0C-"
        "0305E82C3301\\\",\\\"name\\\":\\\"Ma\n"
        "com.quorvale.namedPrompts.unreadable=\"@ByteArray([{\\\"id\\\":\\\"" +
        earlierId + "\\\",\\\"name\\\":\\\"Earlier\\\",\\\"text\\\":\\\"\\\"}])\"\n";
    const fs::path file = folder / "Parlowen.conf";
    { std::ofstream(file, std::ios::binary) << damaged; }

    QProcess app;
    app.start(::testsupport::parlowenBinary(), {});
    ASSERT_TRUE(app.waitForStarted(60000));
    const auto log = [&] { return readFile(support / "debug.log"); };
    // Once the models are loaded the launch is over, and the prompt store has saved its list.
    const bool launched =
        waitUntil([&] { return log().find("Model loading complete") != std::string::npos; });
    app.terminate();
    if (!app.waitForFinished(10000)) {
        app.kill();
        app.waitForFinished(5000);
    }
    ASSERT_TRUE(launched) << log();

    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path() != file) copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u) << readFile(file);
    EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                                 std::regex(R"(Parlowen-unreadable-\d{4}-\d\d-\d\d-\d{6}\.conf)")))
        << copies[0];
    EXPECT_EQ(readFile(copies[0]), damaged);
    EXPECT_NE(log().find("[Settings] Named prompts could not be read; the settings file was "
                         "copied to " +
                         copies[0].string()),
              std::string::npos)
        << log();
    // The launch did write: the file holds a list again.
    EXPECT_NE(readFile(file).find("com.quorvale.namedPrompts=\"@ByteArray([{"), std::string::npos)
        << readFile(file);
}

}  // namespace
}  // namespace parlowen
