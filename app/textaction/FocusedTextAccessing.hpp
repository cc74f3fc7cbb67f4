#pragma once
// Reading the focused field of another application and writing a new text back into it.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "accessibility/AccessibleElement.hpp"

namespace parlowen {

// Top-left based screen rectangle of a field.
using FieldFrame = platform::accessibility::ScreenRect;

enum class CaptureScope { wholeField, selection };

struct WriteBackStrategy {
    enum class Kind { ax, clipboard };
    Kind kind = Kind::clipboard;
    // The element that was read: for ax, the one written to; for clipboard, the focused element
    // at the time (none when the application shows no accessible element).
    std::shared_ptr<platform::accessibility::AccessibleElement> element;
    // ax: the selection was read (and is replaced), not the whole text.
    bool selection = false;
    // The X window that had the focus when the text was read (0 when none could be told).
    unsigned long window = 0;
};

struct CapturedText {
    std::string text;  // never empty
    CaptureScope scope = CaptureScope::wholeField;
    // Where the field is; none when it does not say, and always none after a clipboard capture.
    std::optional<FieldFrame> fieldFrame;
    WriteBackStrategy strategy;
};

// A capture or write-back that was refused to protect the target application.
class FocusedTextError : public std::runtime_error {
  public:
    enum class Kind {
        // Select-all and copy would reach a terminal, where Control+C interrupts the program.
        terminalRefused,
        // The focus left the field that was read; keys typed now would land elsewhere.
        focusMoved,
        // Typing into a terminal hands the text to its program as input: line breaks would
        // run commands.
        terminalTypingRefused,
    };
    explicit FocusedTextError(Kind kind);
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

class FocusedTextAccessing {
  public:
    virtual ~FocusedTextAccessing() = default;
    // The focused field's selection or whole text; none when nothing non-empty can be read.
    // Throws FocusedTextError when reading was refused.
    virtual std::optional<CapturedText> capture() = 0;
    // Replaces what was read with text; true when carried out. Throws FocusedTextError when
    // writing was refused.
    virtual bool writeBack(const CapturedText& captured, const std::string& text) = 0;
};

}  // namespace parlowen
