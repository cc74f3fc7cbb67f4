#pragma once
// The application: the delegate, the main window and the tray item with its menu. Closing
// the window leaves the application running in the tray. Every quit (the menu's, a signal, the
// session's) hides the windows at once and ends the event loop once the delegate is ready.
#include <QObject>
#include <QPointer>

#include <memory>

#include "shell/AppDelegate.hpp"

namespace platform::settings {
class UserDefaults;
}
namespace platform::ui {
class TrayItem;
}

namespace parlowen {

class MainWindow;
class MenuBarView;
class TerminationSignals;

class QuorvaleApp : public QObject {
    Q_OBJECT

  public:
    explicit QuorvaleApp(AppDelegateOptions options = {},
                         std::shared_ptr<platform::settings::UserDefaults> defaults = {},
                         QObject* parent = nullptr);
    ~QuorvaleApp() override;

    // Runs the launch sequence and shows the main window and the tray item.
    void start();

    AppDelegate& delegate() { return delegate_; }
    MenuBarView& menuBarView() { return *menuBarView_; }
    // The open main window, if any.
    MainWindow* mainWindow() const;

    // "Show Parlowen": brings an ordinary window of the application forward, or opens the
    // main window when there is none.
    void showMainWindow();
    MainWindow* openMainWindow();
    // A later launch of Parlowen asked for the window: this copy shows it instead.
    void showMainWindowForAnotherLaunch();
    // A peer of another user was turned away from the launch socket.
    void refusedLaunchPeer(unsigned uid);

    // The tray item, once start() has made it.
    platform::ui::TrayItem* trayItem() const { return trayItem_.get(); }

  signals:
    // A quit began: the windows are gone, and the process ends once the work in flight is done.
    void endingStarted();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void beginEnding();

    std::shared_ptr<platform::settings::UserDefaults> defaults_;
    AppDelegate delegate_;
    std::unique_ptr<MenuBarView> menuBarView_;
    std::unique_ptr<platform::ui::TrayItem> trayItem_;
    QPointer<MainWindow> mainWindow_;
    std::unique_ptr<TerminationSignals> terminationSignals_;
    bool ending_ = false;
    bool readyToQuit_ = false;
};

}  // namespace parlowen
