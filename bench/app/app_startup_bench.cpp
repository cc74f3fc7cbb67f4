// Start-up of Parlowen to its shown main window, beside a bare Qt window, on a private Xvfb:
// each round starts both as fresh processes, alternating which goes first, after a warm-up;
// prints the medians and their ratio (goal: Parlowen under 1 s). Then the resident memory of
// Parlowen idling without a model (goal: under 120 MB).
//
// The Parlowen side is this program run with "--child": the application's own start
// (QuorvaleApp::start) until the main window is exposed, with data and settings in a
// temporary folder. Each side prints "shown" when its window is exposed; the time runs from
// starting the process to that line.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "XvfbServer.hpp"
#include "settings/UserDefaults.hpp"
#include "shell/QuorvaleApp.hpp"
#include "system/System.hpp"
#include "ui/MainWindow.hpp"

namespace {

int runChild(int argc, char** argv, bool reportMemory) {
    QApplication application(argc, argv);
    {
        platform::settings::QSettingsDefaults defaults;
        defaults.setBool("hasCompletedOnboarding", true);
        defaults.sync();
    }
    parlowen::QuorvaleApp app;
    bool loaded = false;
    QObject::connect(&app.delegate(), &parlowen::AppDelegate::modelLoadingFinished,
                     [&] { loaded = true; });
    app.start();
    if (!QTest::qWaitForWindowExposed(app.mainWindow(), 20000)) return 1;
    if (!reportMemory) {
        std::printf("shown\n");
        std::fflush(stdout);
        return 0;
    }
    // Idle: launch finished, no model, nothing recording.
    if (!QTest::qWaitFor([&] { return loaded; }, 20000)) return 1;
    QTest::qWait(3000);
    const auto rss = platform::system::residentMemoryBytes().value_or(0);
    std::printf("%.1f\n", static_cast<double>(rss) / 1048576.0);
    return 0;
}

// From the start of the process to its "shown" line: the window is on screen. Shutting down
// afterwards is not counted.
double runOnce(const QString& program, const QStringList& arguments) {
    QElapsedTimer timer;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    timer.start();
    process.start(program, arguments);
    double seconds = -1;
    while (process.waitForReadyRead(60000)) {
        if (process.readAll().contains("shown")) {
            seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
            break;
        }
    }
    if (!process.waitForFinished(60000) || process.exitCode() != 0 || seconds < 0) {
        std::fprintf(stderr, "%s failed\n", qPrintable(program));
        std::exit(1);
    }
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--child") return runChild(argc, argv, false);
    if (argc > 1 && std::string_view(argv[1]) == "--child-memory")
        return runChild(argc, argv, true);

    parlowen::testing::XvfbServer xvfb;
    if (!xvfb.use()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    char folder[] = "/tmp/parlowen-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const std::filesystem::path temp(folder);
    setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (temp / "cache").c_str(), 1);
    // Keep the listener and audio quiet: no microphone server.
    setenv("PULSE_SERVER", "unix:/nonexistent", 1);

    const QString self = QString::fromLocal8Bit(argv[0]);
    const QString bare = BARE_WINDOW_CHILD;
    runOnce(self, {"--child"});  // warm-up: creates the folders and page caches
    runOnce(bare, {});
    constexpr int rounds = 9;
    std::vector<double> app, reference;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            app.push_back(runOnce(self, {"--child"}));
            reference.push_back(runOnce(bare, {}));
        } else {
            reference.push_back(runOnce(bare, {}));
            app.push_back(runOnce(self, {"--child"}));
        }
    }
    const double appMedian = median(app), bareMedian = median(reference);
    std::printf(
        "start-up to shown window, median of %d: Parlowen %.3f s, bare Qt window %.3f s, "
        "ratio %.2f (goal: Parlowen < 1 s)\n",
        rounds, appMedian, bareMedian, appMedian / bareMedian);

    QProcess memory;
    memory.start(self, {"--child-memory"});
    memory.waitForFinished(60000);
    const double megabytes = QString::fromUtf8(memory.readAllStandardOutput()).trimmed().toDouble();
    std::printf("idle resident memory without a model: %.1f MB (goal: < 120 MB)\n", megabytes);
    std::filesystem::remove_all(temp);
    return 0;
}
