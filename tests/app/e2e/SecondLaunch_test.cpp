// Parlowen runs once per user session: the real binary on a private X server with a tray host
// and a private runtime folder. A second launch brings the first one's window back (also after
// it was closed to the tray) and ends with status 0; after the first copy crashed, leaving its
// socket behind, the next launch runs. No launch prints the audio libraries' device probing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <QProcess>

#include <filesystem>

#include "TempDir.hpp"
#include "XvfbServer.hpp"
#include "settings/UserDefaults.hpp"

// Xlib's macros clash with Qt's names: after every Qt header.
#include "AppProcessSupport.hpp"
#include "TestPaths.hpp"
#include "TrayHost.hpp"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::waitUntil;

class SecondLaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.use()) << "Xvfb could not be started";
        const fs::path data = temp.path() / "data", config = temp.path() / "config";
        support = data / "quorvale";
        runtime = temp.path() / "run";
        fs::create_directories(config);
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_CACHE_HOME", (temp.path() / "cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the tray is the private server's
        // By its file: this process may have fixed its settings folder in an earlier test.
        platform::settings::QSettingsDefaults defaults(config / "quorvale" / "Parlowen.conf");
        defaults.setBool("hasCompletedOnboarding", true);
        defaults.setBool("com.quorvale.debugLoggingEnabled", true);
        defaults.sync();
    }

    std::string log() const { return testing::readFile(support / "debug.log"); }

    // Starts the binary and waits until its launch has finished and its window is shown.
    void startRunning(QProcess& app) {
        app.start(::testsupport::parlowenBinary(), {});
        ASSERT_TRUE(app.waitForStarted(60000));
        ASSERT_TRUE(
            waitUntil([&] { return windows.shown(app.processId(), "Parlowen").size() == 1; }, 30s))
            << "the window of the running copy is not shown";
        ASSERT_TRUE(waitUntil([&] {
            return log().find("Model loading complete") != std::string::npos;
        })) << log();
    }

    // Launches the binary again and expects it to hand over and end at once, with status 0.
    void launchAgain(const char* when) {
        SCOPED_TRACE(when);
        QProcess again;
        again.start(::testsupport::parlowenBinary(), {});
        ASSERT_TRUE(again.waitForStarted(60000));
        const bool ended = again.waitForFinished(20000 * testing::EventLoop::timeoutScale());
        if (!ended) {
            again.kill();
            again.waitForFinished(5000);
        }
        ASSERT_TRUE(ended) << "a second launch kept running beside the first";
        const QString errors = QString::fromUtf8(again.readAllStandardError());
        EXPECT_EQ(again.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(again.exitCode(), 0) << errors.toStdString();
        EXPECT_EQ(testing::libraryNoise(errors), "");
    }

    static void stop(QProcess& app) {
        app.terminate();
        if (!app.waitForFinished(10000)) {
            app.kill();
            app.waitForFinished(5000);
        }
    }

    testing::XvfbServer xvfb;
    ::testsupport::TempDir temp;
    fs::path support, runtime;
    testing::X11Windows windows{xvfb.display().value_or(":0")};
};

TEST_F(SecondLaunchTest, ShowsTheRunningWindowAndEnds) {
    testing::TrayHost tray(*xvfb.display());
    if (!tray.ready()) GTEST_SKIP() << "no tray host: trayer is not installed or did not start";
    ASSERT_TRUE(windows.ok());

    QProcess first;
    ASSERT_NO_FATAL_FAILURE(startRunning(first));
    const auto pid = first.processId();
    // The launch socket is the user's alone.
    struct stat folder {};
    EXPECT_EQ(::stat((runtime / "parlowen").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // Closed to the tray, then launched again: the first copy shows its window.
    windows.close(windows.shown(pid, "Parlowen").front());
    ASSERT_TRUE(waitUntil([&] { return windows.shown(pid, "Parlowen").empty(); }, 60s));
    ASSERT_EQ(first.state(), QProcess::Running);
    launchAgain("window closed");
    EXPECT_TRUE(waitUntil([&] { return windows.shown(pid, "Parlowen").size() == 1; }, 60s))
        << "the running copy did not show its window";
    EXPECT_NE(log().find("Parlowen launched again: showing this window"), std::string::npos);

    // With the window open: still one window.
    launchAgain("window open");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(windows.shown(pid, "Parlowen").size(), 1u);
    EXPECT_EQ(first.state(), QProcess::Running);

    // A crash leaves the socket behind; the next launch runs all the same.
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    first.waitForFinished(10000);
    EXPECT_TRUE(fs::exists(runtime / "parlowen" / "parlowen.socket"));
    QProcess next;
    ASSERT_NO_FATAL_FAILURE(startRunning(next));
    launchAgain("after a crash");
    EXPECT_EQ(windows.shown(next.processId(), "Parlowen").size(), 1u);

    stop(next);
    // The launches of the running copies printed nothing of the libraries' device probing.
    EXPECT_EQ(testing::libraryNoise(QString::fromUtf8(next.readAllStandardError())), "");
}

}  // namespace
}  // namespace parlowen
