/*
 * Runs in the child process for the accessibility test: builds a main window and an onboarding
 * view over canned history, prompts, log entries and a model on disk, then takes one command per
 * line on standard input. Each "page", "search", "size" or "step" command changes what is shown,
 * lets it settle, saves a screenshot and prints "shown" followed by the command. "quit", end of
 * input or a read error ends the event loop; the parent reads these lines to know when the tree is
 * worth walking.
 */
#include "PagesApp.hpp"

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QGraphicsEffect>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestModels.hpp"
#include "TestPaths.hpp"
#include "ViewModelTestSupport.hpp"
#include "logging/DebugLogger.hpp"
#include "settings/UserDefaults.hpp"
#include "ui/ContentView.hpp"
#include "ui/MainWindow.hpp"
#include "ui/onboarding/OnboardingView.hpp"
#include "ui/pages/ModelsViewModel.hpp"
#include "ui/settings/UpdaterKey.hpp"
#include "update/Updater.hpp"

namespace parlowen::testing {
namespace {

// Each view is kept as a screenshot too, for a person to look at.
void keepShot(QWidget* window, const std::string& name) {
    // The screenshot directory is created if it does not exist yet.
    QDir().mkpath(::testsupport::screenshotDir());
    window->grab().save(QString(::testsupport::screenshotDir()) + "/a11y-" +
                        QString::fromStdString(name) + ".png");
}

// Flushed at once because standard output into a pipe is block-buffered, and the parent waits for
// each line.
void report(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int runPagesApp(int argc, char** argv) {
    QApplication app(argc, argv);
    // Entries for the Debug Log page, the audio summary among them.
    const auto defaults = platform::settings::UserDefaults::standard();
    // Logging is switched on before the two entries are logged so that they are recorded for the
    // Debug Log page.
    defaults->setBool(DebugLogger::kEnabledKey, true);
    DebugLogger::shared().log(DebugLogLevel::info, "Audio",
                              "🎤 Audio stats: 2.40s, avg_energy=0.004210, peak=0.3120, "
                              "threshold=0.0025");
    DebugLogger::shared().log(DebugLogLevel::warning, "Model", "Model load took 4.2 s");

    // A Whisper model on disk, so that the Models page shows a row with its delete button.
    const std::filesystem::path models =
        std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "quorvale" / "models";
    parlowen::testsupport::makeTinyWhisperModel(models, {}, "ggml-base.bin");

    ViewModelRig rig;
    rig.models->setLoaded(true, "ggml-base.bin");
    auto viewModel = rig.make();
    rig.history->setRows({transcriptRow(1, "Send the numbers to Anna."),
                          transcriptRow(2, "Call the plumber tomorrow.")});
    rig.prompts->addPrompt("Mail", "Short sentences, a friendly close.");
    platform::update::Updater updater(rig.defaults, [](const std::string&, const std::string&) {});
    rig.defaults->setBool(MainWindow::hasCompletedOnboardingKey, true);

    MainWindow window(*viewModel, *rig.activeModels, rig.defaults);
    setEnvironmentUpdater(&window, &updater);
    // The completion callback does nothing: the flow moves only through "step" commands.
    OnboardingView onboarding(*viewModel, [] {});
    onboarding.resize(OnboardingView::flowWidth, OnboardingView::flowHeight);

    // A notifier on standard input lets commands arrive through the event loop, which keeps the
    // windows and the accessibility bridge answering between commands.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    std::string size = "default";
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        // A closed pipe (zero) or an error ends the application, so it does not outlive its
        // parent.
        if (got <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        // A read may carry part of a line or several lines: every complete line is handled, and
        // the rest waits in `pending` for the next read.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "quit") {
                app.quit();
            } else if (line.rfind("page ", 0) == 0) {
                const auto item = navigationItemFromRawValue(line.substr(5));
                // An unknown page answers "unknown …", which the parent does not take as shown.
                if (!item) {
                    report("unknown " + line);
                    continue;
                }
                onboarding.hide();
                window.show();
                window.contentView()->setSelectedItem(*item);
                (void)QTest::qWaitForWindowExposed(&window);
                ViewModelRig::settle();
                keepShot(&window, line.substr(5) + "-" + size);
                report("shown " + line);
            } else if (line.rfind("search ", 0) == 0) {
                // The search goes to whichever page is current; a page without a "searchField"
                // still answers shown, and "search " with nothing after it empties the field.
                QWidget* page = window.contentView()->currentPage();
                if (auto* field = page->findChild<QLineEdit*>("searchField"))
                    field->setText(QString::fromStdString(line.substr(7)));
                ViewModelRig::settle();
                keepShot(&window, "search-" + page->objectName().toStdString());
                report("shown " + line);
            } else if (line == "size default" || line == "size smallest") {
                // The window as it opens, or as narrow and low as it lets itself be made.
                size = line.substr(5);
                // Qt clamps a resize to the window's minimum size, so 1x1 yields the smallest size
                // the layout allows.
                window.resize(size == "default" ? QSize(800, 600) : QSize(1, 1));
                ViewModelRig::settle();
                report("shown " + line);
            } else if (line.rfind("step ", 0) == 0) {
                window.hide();
                onboarding.show();
                onboarding.setCurrentStep(std::stoi(line.substr(5)));
                (void)QTest::qWaitForWindowExposed(&onboarding);
                // The step fades in; its effect goes once it is opaque.
                (void)QTest::qWaitFor(
                    [&] { return onboarding.stepView()->graphicsEffect() == nullptr; }, 10000);
                ViewModelRig::settle();
                keepShot(&onboarding, line);
                report("shown " + line);
            }
        }
    });
    // Printed only once everything is built and connected, which is the line the parent waits for
    // before sending commands.
    report("ready");
    return app.exec();
}

}  // namespace parlowen::testing
