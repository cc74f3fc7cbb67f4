#pragma once
// Owns the prompt menu: fills it from the prompt store, opens it at the top centre of the
// primary screen and closes it. GUI thread only.
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "MenuOverlayState.hpp"
#include "NotchOverlayManager.hpp"
#include "logging/LogSink.hpp"
#include "notch/NotchController.hpp"

namespace parlowen {

class GlobalHotkeyManager;
class NamedPromptStore;

class MenuOverlayManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isVisible READ isVisible NOTIFY isVisibleChanged)

  public:
    using ControllerFactory = NotchOverlayManager::ControllerFactory;
    using ScreenSource = NotchOverlayManager::ScreenSource;

    using Dependencies = NotchOverlayManager::Dependencies;

    explicit MenuOverlayManager(QObject* parent = nullptr);
    explicit MenuOverlayManager(Dependencies dependencies, QObject* parent = nullptr);
    ~MenuOverlayManager() override;

    // Rows from the store's prompts; the checked row is the active prompt's (the first row
    // when no prompt carries the active id). The highlight is left alone.
    void updateItems(const NamedPromptStore& store);

    // Highlights the checked row and opens the menu; returns at once. Returns false when the
    // menu cannot be shown (no panel, no screen): then nothing opens, and the hotkey manager
    // set with setHotkeyManager has its menu flag cleared at once (and again one event-loop
    // turn later), so the menu keys are not kept from other applications with no menu on
    // screen. Callers set the flag only on true.
    bool show();
    void hide();

    // The hotkey manager whose menu flag is cleared when the menu cannot be shown.
    void setHotkeyManager(GlobalHotkeyManager* hotkeyManager);

    bool isVisible() const { return isVisible_; }
    MenuOverlayState* menuState() const { return menuState_; }
    platform::notch::NotchController* controller() const { return controller_.get(); }

  signals:
    void isVisibleChanged();
    // The menu was asked to open but could not be shown.
    void showFailed();

  private:
    void setVisible(bool visible);
    void failShow(const std::string& message);
    void releaseMenuKeys();
    void log(LogSinkLevel level, const std::string& message) const;

    LogSink log_;
    ScreenSource screen_;
    bool isVisible_ = false;
    int pendingShows_ = 0;  // expansions asked for and not finished
    MenuOverlayState* menuState_;
    std::unique_ptr<platform::notch::NotchController> controller_;
    QPointer<GlobalHotkeyManager> hotkeyManager_;
};

}  // namespace parlowen
