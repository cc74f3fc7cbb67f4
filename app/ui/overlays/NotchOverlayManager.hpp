#pragma once
// Owns the recording overlay: the panel at the top centre of the primary screen with the level
// bars, and the level they show. GUI thread only.
#include <QObject>
#include <functional>
#include <memory>

#include "NotchAudioState.hpp"
#include "logging/LogSink.hpp"
#include "notch/NotchController.hpp"

class QScreen;

namespace parlowen {

class NotchOverlayManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isVisible READ isVisible NOTIFY isVisibleChanged)

  public:
    // Makes the controller from the overlay's contents; may return none.
    using ControllerFactory = std::function<std::unique_ptr<platform::notch::NotchController>(
        platform::notch::HoverBehavior, platform::notch::NotchStyle,
        platform::notch::NotchContents)>;

    // The screen the panel opens on; none when the system lists no screen.
    using ScreenSource = std::function<QScreen*()>;

    struct Dependencies {
        LogSink log;                   // the debug log when empty
        ControllerFactory controller;  // a real panel when empty
        ScreenSource screen;           // the first screen of the system when empty
    };

    explicit NotchOverlayManager(QObject* parent = nullptr);
    explicit NotchOverlayManager(Dependencies dependencies, QObject* parent = nullptr);
    ~NotchOverlayManager() override;

    // Return at once; the panel follows, and isVisible once it has.
    void expand();
    // The compact form, two pulsing dots, shown while a recording is transcribed.
    void compact();
    void hide();

    bool isVisible() const { return isVisible_; }
    // The first screen of the system (the primary one), none when there is no screen.
    static QScreen* firstScreen();
    // The panel for an overlay's contents, with every hover behaviour and the automatic style,
    // made by the factory (a real panel when the factory is empty).
    static std::unique_ptr<platform::notch::NotchController> makeController(
        const ControllerFactory& factory, platform::notch::NotchContents contents);
    NotchAudioState* audioState() const { return audioState_; }
    platform::notch::NotchController* controller() const { return controller_.get(); }

  signals:
    void isVisibleChanged();

  private:
    void setVisible(bool visible);
    void log(LogSinkLevel level, const std::string& message) const;

    LogSink log_;
    ScreenSource screen_;
    bool isVisible_ = false;
    NotchAudioState* audioState_;
    std::unique_ptr<platform::notch::NotchController> controller_;
};

}  // namespace parlowen
