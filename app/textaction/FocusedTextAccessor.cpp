/*
 * Reads the focused field for capture and writes the new text back by following the
 * WriteBackStrategy stored in the capture. Capture asks the accessibility layer first, taking the
 * selection and else the whole text. When that yields nothing, it sends select-all and copy, waits
 * for the clipboard to change and then restores the earlier clipboard. writeBack sets the text
 * through the element when it can. Otherwise it types over the field, but only after checking that
 * the focus has not moved and that the field is not a terminal. Empty dependencies get platform
 * defaults in the constructor.
 */
#include "textaction/FocusedTextAccessor.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

#include "accessibility/AtspiAccessibility.hpp"
#include "input/KeyShortcut.hpp"
#include "workspace/ClipboardSnapshot.hpp"

namespace parlowen {
namespace {

// The lambda takes unsigned char, so bytes above 127 reach tolower as non-negative values.
std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string errorText(FocusedTextError::Kind kind) {
    switch (kind) {
        case FocusedTextError::Kind::terminalRefused:
            return "The focused window is a terminal: its text is not copied, since Control+C "
                   "would interrupt the program running in it";
        case FocusedTextError::Kind::focusMoved:
            return "The focus moved away from the field that was read; nothing was typed";
        case FocusedTextError::Kind::terminalTypingRefused:
            return "The focused field is a terminal: the new text is not typed into it, since "
                   "its program would take it as input";
    }
    // Reached only for a value outside the enum, giving an empty message.
    return {};
}

// The clipboard's plain text, when it has some.
std::optional<std::string> clipboardText() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return std::nullopt;
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (data == nullptr || !data->hasText()) return std::nullopt;
    // QString::toStdString converts to UTF-8.
    return data->text().toStdString();
}

}  // namespace

// what() carries the explanation from errorText, so callers can log it directly.
FocusedTextError::FocusedTextError(Kind kind) : std::runtime_error(errorText(kind)), kind_(kind) {}

// Filling the empty dependencies here lets later calls invoke them without checks; only
// textInserter may stay null, and it is tested at each use.
FocusedTextAccessor::FocusedTextAccessor(Dependencies dependencies)
    : deps_(std::move(dependencies)) {
    if (!deps_.accessibility)
        deps_.accessibility = std::make_shared<platform::accessibility::AtspiAccessibility>();
    if (!deps_.sendControlShortcut)
        deps_.sendControlShortcut = platform::input::sendControlShortcut;
    if (!deps_.frontmostWindow)
        deps_.frontmostWindow = [] { return platform::workspace::frontmostWindow(); };
}

bool FocusedTextAccessor::isTerminalWindowClass(const std::string& name) {
    static const std::array<const char*, 27> terminals = {"xterm",
                                                          "uxterm",
                                                          "rxvt",
                                                          "urxvt",
                                                          "gnome-terminal",
                                                          "gnome-terminal-server",
                                                          "org.gnome.console",
                                                          "kgx",
                                                          "konsole",
                                                          "xfce4-terminal",
                                                          "mate-terminal",
                                                          "lxterminal",
                                                          "qterminal",
                                                          "terminator",
                                                          "tilix",
                                                          "com.gexperts.tilix",
                                                          "kitty",
                                                          "alacritty",
                                                          "foot",
                                                          "footclient",
                                                          "wezterm",
                                                          "org.wezfurlong.wezterm",
                                                          "st",
                                                          "st-256color",
                                                          "sakura",
                                                          "terminology",
                                                          "guake"};
    // Names must match whole after lowercasing: "Konsole" matches, "konsole-dev" does not.
    const std::string lower = lowerCased(name);
    return std::any_of(terminals.begin(), terminals.end(),
                       [&](const char* terminal) { return lower == terminal; });
}

unsigned long FocusedTextAccessor::focusedWindow(bool* isTerminal) {
    const auto window = deps_.frontmostWindow();
    // With no frontmost window, the result is not a terminal and the returned id is 0.
    if (isTerminal != nullptr) {
        *isTerminal = window && (isTerminalWindowClass(window->className) ||
                                 isTerminalWindowClass(window->instanceName));
    }
    return window ? window->window : 0;
}

// If the element exists but has no readable non-empty text, capture still falls back to the
// clipboard with that element. That path may throw terminalRefused.
std::optional<CapturedText> FocusedTextAccessor::capture() {
    const auto element = deps_.accessibility->focusedElement();
    if (element) {
        if (auto captured = captureByAccessibility(element)) return captured;
    }
    return captureByClipboard(element);
}

std::optional<CapturedText> FocusedTextAccessor::captureByAccessibility(
    const std::shared_ptr<platform::accessibility::AccessibleElement>& element) {
    CapturedText captured;
    // The frame is recorded before the text is read, so every accessibility capture carries it
    // when the element reports one.
    captured.fieldFrame = element->extents();
    captured.strategy.kind = WriteBackStrategy::Kind::ax;
    captured.strategy.element = element;
    // The selection wins over the whole text. For "Hello world" with "world" selected, the text is
    // "world" and writeBack replaces only that part.
    if (auto selected = element->selectedText(); selected && !selected->empty()) {
        captured.text = std::move(*selected);
        captured.scope = CaptureScope::selection;
        captured.strategy.selection = true;
        return captured;
    }
    if (auto value = element->text(); value && !value->empty()) {
        captured.text = std::move(*value);
        captured.scope = CaptureScope::wholeField;
        captured.strategy.selection = false;
        return captured;
    }
    // An empty selection and an empty text both lead here, which sends capture on to the clipboard
    // path.
    return std::nullopt;
}

std::optional<CapturedText> FocusedTextAccessor::captureByClipboard(
    const std::shared_ptr<platform::accessibility::AccessibleElement>& element) {
    bool terminalWindow = false;
    const unsigned long window = focusedWindow(&terminalWindow);
    // The check runs before any keystroke, so no Control+C is ever sent to a terminal. Both the
    // window class and the element can mark one.
    if (terminalWindow || (element && element->isTerminal()))
        throw FocusedTextError(FocusedTextError::Kind::terminalRefused);

    // Every format goes back afterwards, not only the plain text.
    const auto snapshot = platform::workspace::ClipboardSnapshot::take();
    // The count is taken before the keys are sent, so the wait below can tell whether the
    // clipboard has changed since then.
    const auto changesBefore = platform::workspace::clipboardChangeCount();
    deps_.sendControlShortcut('a');
    deps_.sendControlShortcut('c');

    // The copy reaches us as a clipboard event: let the event loop run until it arrives.
    QElapsedTimer waited;
    waited.start();
    // The loop stops as soon as the count changes or copyWait elapses (60 ms by default).
    // processEvents runs for up to 5 ms so Qt can receive the clipboard change. User input is left
    // queued, and the 1 ms sleep keeps the loop from spinning when no event is pending.
    while (platform::workspace::clipboardChangeCount() == changesBefore &&
           waited.elapsed() < deps_.copyWait.count()) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 5);
        if (platform::workspace::clipboardChangeCount() == changesBefore)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::optional<std::string> copied;
    // Without a change, the old clipboard text is not mistaken for the field's text.
    if (platform::workspace::clipboardChangeCount() != changesBefore) copied = clipboardText();
    // The restore runs whether or not the copy arrived, so the user's clipboard is back before any
    // return.
    snapshot.restore();

    if (!copied || copied->empty()) return std::nullopt;
    CapturedText captured;
    captured.text = std::move(*copied);
    // Select-all copies the whole field, so this scope never varies, and fieldFrame stays unset.
    captured.scope = CaptureScope::wholeField;
    captured.strategy.kind = WriteBackStrategy::Kind::clipboard;
    captured.strategy.element = element;
    captured.strategy.window = window;
    return captured;
}

void FocusedTextAccessor::requireFocusUnchanged(const WriteBackStrategy& strategy) {
    bool unchanged = false;
    // With an element, the check compares elements; otherwise it compares X window ids. With
    // neither, unchanged stays false and the call always throws.
    if (strategy.element) {
        const auto now = deps_.accessibility->focusedElement();
        unchanged = now && strategy.element->isSameElement(*now);
    } else if (strategy.window != 0) {
        unchanged = focusedWindow() == strategy.window;
    }
    if (!unchanged) throw FocusedTextError(FocusedTextError::Kind::focusMoved);
}

void FocusedTextAccessor::selectAllAndType(const std::string& text) {
    deps_.sendControlShortcut('a');
    // The pause gives the target time to apply the selection, so the typed text replaces it rather
    // than landing beside it.
    std::this_thread::sleep_for(deps_.selectWait);
    if (deps_.textInserter) deps_.textInserter->insert(text);
}

bool FocusedTextAccessor::writeBack(const CapturedText& captured, const std::string& text) {
    const WriteBackStrategy& strategy = captured.strategy;
    // A clipboard capture can only be written back by typing, so the focus is checked first.
    if (strategy.kind == WriteBackStrategy::Kind::clipboard) {
        requireFocusUnchanged(strategy);
        selectAllAndType(text);
        return true;
    }
    if (!strategy.element) return false;
    // Writing through the element sends no keystrokes, so no focus check is needed before it.
    const bool written = strategy.selection ? strategy.element->setSelectedText(text)
                                            : strategy.element->setText(text);
    if (written) return true;
    // Typing reaches whatever has the focus: only the field that was read may get it, and
    // never a terminal.
    requireFocusUnchanged(strategy);
    // This check comes after the focus check, so it applies to the field that will actually
    // receive the keys.
    if (strategy.element->isTerminal())
        throw FocusedTextError(FocusedTextError::Kind::terminalTypingRefused);
    // No select-all is sent here, because it would widen the replacement from the selection to the
    // whole field.
    if (strategy.selection) {
        // The selection is still in place: typing replaces it.
        if (deps_.textInserter) deps_.textInserter->insert(text);
    } else {
        selectAllAndType(text);
    }
    return true;
}

}  // namespace parlowen
