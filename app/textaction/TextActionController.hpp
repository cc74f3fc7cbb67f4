#pragma once
// Runs the text action when its hotkey fires: reads the focused field, passes the text through
// the transform while the activity is shown, and writes the result back. One action at a
// time; triggers while dictating or while an action runs are dropped. GUI thread only.
#include <QObject>
#include <functional>
#include <memory>

#include "logging/LogSink.hpp"
#include "textaction/ActivityPresenting.hpp"
#include "textaction/FocusedTextAccessing.hpp"
#include "textaction/TextTransform.hpp"

namespace parlowen {

class GlobalHotkeyManager;

class TextActionController : public QObject {
    Q_OBJECT

  public:
    TextActionController(std::shared_ptr<FocusedTextAccessing> accessor,
                         std::shared_ptr<TextTransform> transform,
                         std::shared_ptr<ActivityPresenting> presenter,
                         GlobalHotkeyManager* hotkeyManager, std::function<bool()> isRecording,
                         LogSink log = debugLogSink(), QObject* parent = nullptr);

    // One run of the action, as a trigger starts it.
    void runAction();
    bool isRunning() const { return isRunning_; }

  signals:
    // An action that got past its checks has ended, in whatever way.
    void actionFinished();

  private:
    void finish(const CapturedText& captured, Outcome<std::string> outcome);
    void log(LogSinkLevel level, const std::string& message) const;

    std::shared_ptr<FocusedTextAccessing> accessor_;
    std::shared_ptr<TextTransform> transform_;
    std::shared_ptr<ActivityPresenting> presenter_;
    std::function<bool()> isRecording_;
    LogSink log_;
    bool isRunning_ = false;
};

}  // namespace parlowen
