#pragma once
// An element of another application's user interface as the accessibility layer shows it:
// its text and selection, writing them, where it is on screen and what kind of element it is.
#include <memory>
#include <optional>
#include <string>

namespace platform::accessibility {

struct ScreenRect {
    double x = 0, y = 0, width = 0, height = 0;  // top-left based screen coordinates
};

class AccessibleElement {
  public:
    virtual ~AccessibleElement() = default;
    // The whole text (UTF-8); none when the element offers no text.
    virtual std::optional<std::string> text() = 0;
    // The text of the first selection; none without a selection.
    virtual std::optional<std::string> selectedText() = 0;
    // Replace the whole text, or only the selection; false when the element refused.
    virtual bool setText(const std::string& text) = 0;
    virtual bool setSelectedText(const std::string& text) = 0;
    virtual std::optional<ScreenRect> extents() = 0;
    // A terminal emulator's screen.
    virtual bool isTerminal() = 0;
    // True when both handles name the same element of the same application.
    virtual bool isSameElement(const AccessibleElement& other) const = 0;
};

class Accessibility {
  public:
    virtual ~Accessibility() = default;
    // The element with the keyboard focus in the active window of any application.
    virtual std::shared_ptr<AccessibleElement> focusedElement() = 0;
};

}  // namespace platform::accessibility
