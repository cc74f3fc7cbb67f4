/*
 * Runs one capture, transform and write-back cycle for each text-action trigger. runAction checks
 * that no run and no recording is active, captures the focused text, shows the presenter and
 * passes the text to the transform. finish, called from the transform's callback, writes back,
 * hides the presenter, clears isRunning_ and emits actionFinished. isRunning_ stays set from
 * capture until finish, and that is what drops overlapping triggers.
 */
#include "textaction/TextActionController.hpp"

#include <QPointer>
#include <QString>

#include "common/ErrorDescription.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"

namespace parlowen {
namespace {

// Only white space and line breaks, as Unicode defines them (no-break and ideographic spaces
// too): such a field has nothing to translate.
bool isBlank(const std::string& text) { return QString::fromStdString(text).trimmed().isEmpty(); }

}  // namespace

TextActionController::TextActionController(std::shared_ptr<FocusedTextAccessing> accessor,
                                           std::shared_ptr<TextTransform> transform,
                                           std::shared_ptr<ActivityPresenting> presenter,
                                           GlobalHotkeyManager* hotkeyManager,
                                           std::function<bool()> isRecording, LogSink log,
                                           QObject* parent)
    : QObject(parent),
      accessor_(std::move(accessor)),
      transform_(std::move(transform)),
      presenter_(std::move(presenter)),
      isRecording_(std::move(isRecording)),
      log_(std::move(log)) {
    // Without a manager, nothing starts runAction except direct calls.
    if (hotkeyManager == nullptr) return;
    connect(hotkeyManager, &GlobalHotkeyManager::hotkeyEvent, this, [this](HotkeyEvent event) {
        if (event != HotkeyEvent::runTextAction) return;
        // Each trigger runs as its own step on the event loop.
        QMetaObject::invokeMethod(this, &TextActionController::runAction, Qt::QueuedConnection);
    });
}

void TextActionController::log(LogSinkLevel level, const std::string& message) const {
    if (log_) log_(level, "TextAction", message);
}

void TextActionController::runAction() {
    if (isRunning_) {
        log(LogSinkLevel::debug, "TextAction: ignoring trigger — already running");
        return;
    }
    if (isRecording_ && isRecording_()) {
        log(LogSinkLevel::debug, "TextAction: ignoring trigger — recording in progress");
        return;
    }
    isRunning_ = true;

    std::optional<CapturedText> captured;
    try {
        captured = accessor_->capture();
    } catch (const std::exception& e) {
        log(LogSinkLevel::error, std::string("TextAction: capture refused: ") + e.what());
        // The presenter has not been shown yet, so only the flag is reset.
        isRunning_ = false;
        emit actionFinished();
        return;
    }
    // isBlank trims with QString, so a field holding only a no-break space is also treated as
    // empty.
    if (!captured || isBlank(captured->text)) {
        log(LogSinkLevel::warning, "TextAction: no focused text to transform");
        isRunning_ = false;
        emit actionFinished();
        return;
    }

    presenter_->show(captured->fieldFrame);
    // The QPointer turns a callback that arrives after the controller is destroyed into a no-op.
    // The shared pointer keeps the captured text alive for as long as the callback exists.
    QPointer<TextActionController> self(this);
    auto held = std::make_shared<CapturedText>(std::move(*captured));
    transform_->apply(held->text, [self, held](Outcome<std::string> outcome) {
        if (self) self->finish(*held, std::move(outcome));
    });
}

void TextActionController::finish(const CapturedText& captured, Outcome<std::string> outcome) {
    if (!outcome.ok()) {
        log(LogSinkLevel::error,
            "TextAction: transform failed: " + errorDescription(outcome.error()));
    } else if (outcome.value().empty()) {
        log(LogSinkLevel::warning, "TextAction: transform produced empty output");
    } else {
        try {
            if (!accessor_->writeBack(captured, outcome.value()))
                log(LogSinkLevel::error, "TextAction: write-back failed");
        } catch (const std::exception& e) {
            log(LogSinkLevel::error, std::string("TextAction: write-back failed: ") + e.what());
        }
    }
    // These run on every outcome, including write-back exceptions, so the next trigger is accepted
    // and the activity display disappears.
    presenter_->hide();
    isRunning_ = false;
    emit actionFinished();
}

}  // namespace parlowen
