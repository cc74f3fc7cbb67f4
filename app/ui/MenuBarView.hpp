#pragma once
// The tray item's menu: a recording indicator while a dictation records, then "Show Parlowen",
// "Check for Updates..." and "Quit Parlowen".
#include <QObject>

#include <functional>
#include <memory>

class QAction;
class QMenu;

namespace parlowen {

class TranscriptionViewModel;

struct MenuBarActions {
    std::function<void()> showWindow;
    std::function<void()> checkForUpdates;
    std::function<void()> quit;
};

class MenuBarView : public QObject {
    Q_OBJECT

  public:
    MenuBarView(TranscriptionViewModel& viewModel, MenuBarActions actions,
                QObject* parent = nullptr);
    ~MenuBarView() override;

    QMenu* menu() const { return menu_.get(); }
    QAction* showAction() const { return show_; }
    QAction* updatesAction() const { return updates_; }
    QAction* quitAction() const { return quit_; }
    // The "Recording..." row, present only while recording.
    QAction* recordingAction() const { return recording_; }

  private:
    void rebuild();

    TranscriptionViewModel& viewModel_;
    MenuBarActions actions_;
    std::unique_ptr<QMenu> menu_;
    QAction* recording_ = nullptr;
    QAction* show_ = nullptr;
    QAction* updates_ = nullptr;
    QAction* quit_ = nullptr;
};

}  // namespace parlowen
