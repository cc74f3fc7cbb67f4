#include "shell/QuorvaleApp.hpp"

#include <QApplication>
#include <QWidget>

#include "audio/AudioSystem.hpp"
#include "logging/LogSink.hpp"
#include "models/ActiveModelManager.hpp"
#include "settings/UserDefaults.hpp"
#include "shell/ServiceContainer.hpp"
#include "shell/TerminationSignals.hpp"
#include "ui/Icons.hpp"
#include "ui/MainWindow.hpp"
#include "ui/MenuBarView.hpp"
#include "ui/TranscriptionViewModel.hpp"
#include "ui/TrayItem.hpp"
#include "ui/settings/UpdaterKey.hpp"
#include "update/Updater.hpp"
#include "workspace/Workspace.hpp"

namespace parlowen {

QuorvaleApp::QuorvaleApp(AppDelegateOptions options,
                         std::shared_ptr<platform::settings::UserDefaults> defaults,
                         QObject* parent)
    : QObject(parent),
      defaults_(defaults ? std::move(defaults) : platform::settings::UserDefaults::standard()),
      delegate_(std::move(options)) {
    QApplication::setQuitOnLastWindowClosed(
        delegate_.applicationShouldTerminateAfterLastWindowClosed());
    connect(qApp, &QCoreApplication::aboutToQuit, this,
            [this] { delegate_.applicationWillTerminate(); });
    // Every quit reaches the application object as one event, whoever asked for it.
    qApp->installEventFilter(this);
}

bool QuorvaleApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched != qApp || event->type() != QEvent::Quit || readyToQuit_) return false;
    beginEnding();
    return true;
}

void QuorvaleApp::beginEnding() {
    if (ending_) return;
    ending_ = true;
    // The user sees Parlowen gone at once; the process goes once the delegate is done.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible()) widget->hide();
    }
    if (trayItem_) trayItem_->hide();
    emit endingStarted();
    QPointer<QuorvaleApp> self(this);
    delegate_.applicationShouldTerminate([self] {
        if (!self) return;
        self->readyToQuit_ = true;
        QCoreApplication::quit();
    });
}

QuorvaleApp::~QuorvaleApp() {
    // Once this returns, no handler call is under way and none will come.
    platform::audio::setDiagnosticsHandler(nullptr);
}

MainWindow* QuorvaleApp::mainWindow() const { return mainWindow_; }

void QuorvaleApp::start() {
    // ALSA and JACK report every device they probe, at each scan: the debug log keeps that,
    // the terminal does not. The messages come on whichever thread opened the audio system.
    platform::audio::setDiagnosticsHandler(
        [this](const std::string& library, const std::string& message) {
            QMetaObject::invokeMethod(
                this,
                [this, line = library + ": " + message] {
                    if (const auto& log = delegate_.logSink())
                        log(LogSinkLevel::debug, "Audio", line);
                },
                Qt::QueuedConnection);
        });
    // The session's end and a terminal's Ctrl+C quit as the menu does.
    terminationSignals_ = std::make_unique<TerminationSignals>();
    connect(terminationSignals_.get(), &TerminationSignals::received, this, [this](int signal) {
        if (const auto& log = delegate_.logSink())
            log(LogSinkLevel::info, "Lifecycle",
                "Signal " + std::to_string(signal) + " received: quitting");
        QCoreApplication::quit();
    });
    // The recorder opens the audio system meanwhile; the view model waits for it.
    delegate_.container().prepareAudioRecorderInBackground();
    delegate_.applicationDidFinishLaunching();
    trayItem_ = std::make_unique<platform::ui::TrayItem>(
        "Parlowen", platform::ui::symbolIcon("waveform.circle.fill"));
    trayItem_->setToolTip("Parlowen");
    connect(trayItem_.get(), &platform::ui::TrayItem::activated, this,
            [this] { showMainWindow(); });

    auto& viewModel = delegate_.transcriptionViewModel();
    MenuBarActions actions;
    actions.showWindow = [this] { showMainWindow(); };
    actions.checkForUpdates = [this] { delegate_.updaterController().updater().checkForUpdates(); };
    actions.quit = [] { QCoreApplication::quit(); };
    menuBarView_ = std::make_unique<MenuBarView>(viewModel, std::move(actions));
    trayItem_->setMenu(menuBarView_->menu());
    // Without a tray host nothing would be left to bring the window back or to quit: then
    // closing the window ends the application.
    const bool inTray = trayItem_->show();
    QApplication::setQuitOnLastWindowClosed(
        !inTray || delegate_.applicationShouldTerminateAfterLastWindowClosed());
    // The window's shortcuts work while it has the focus, also when no tray host shows the menu.
    openMainWindow();
}

MainWindow* QuorvaleApp::openMainWindow() {
    auto* window =
        new MainWindow(delegate_.transcriptionViewModel(), ActiveModelManager::shared(), defaults_);
    window->setAttribute(Qt::WA_DeleteOnClose);
    setEnvironmentUpdater(window, &delegate_.updaterController().updater());
    window->addAction(menuBarView_->showAction());
    window->addAction(menuBarView_->quitAction());
    window->show();
    platform::workspace::activateWindow(window);
    mainWindow_ = window;
    return window;
}

void QuorvaleApp::showMainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Overlays and panels float above other windows or take no focus: not ours to raise.
        // The tray icon is a window too, but one the window manager never manages (the tray
        // host embeds it), so it can never become the active window.
        const auto flags = widget->windowFlags();
        if (!widget->isWindow() || widget->windowType() != Qt::Window ||
            flags.testFlag(Qt::WindowStaysOnTopHint) ||
            flags.testFlag(Qt::WindowDoesNotAcceptFocus) ||
            flags.testFlag(Qt::BypassWindowManagerHint) || !widget->isVisible())
            continue;
        platform::workspace::activateWindow(widget);
        return;
    }
    openMainWindow();
}

void QuorvaleApp::showMainWindowForAnotherLaunch() {
    if (const auto& log = delegate_.logSink())
        log(LogSinkLevel::info, "Lifecycle", "Parlowen launched again: showing this window");
    showMainWindow();
}

void QuorvaleApp::refusedLaunchPeer(unsigned uid) {
    if (const auto& log = delegate_.logSink())
        log(LogSinkLevel::warning, "Lifecycle",
            "Refused a launch request from user " + std::to_string(uid));
}

}  // namespace parlowen
