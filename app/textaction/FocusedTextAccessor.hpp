#pragma once
// Reads the focused field of any application through the accessibility layer (its selection,
// else its whole text), falling back to select-all and copy through the clipboard, and writes
// a new text back the same way it was read: by setting the text, else by typing over it.
// GUI thread only; capture blocks for up to the copy wait, writeBack for the select wait plus
// the typing.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/TextInserting.hpp"
#include "textaction/FocusedTextAccessing.hpp"
#include "workspace/FrontmostWindow.hpp"

namespace parlowen {

struct FocusedTextAccessorDependencies {
    std::shared_ptr<TextInserting> textInserter;
    // AT-SPI when null.
    std::shared_ptr<platform::accessibility::Accessibility> accessibility;
    // Control plus a letter over XTest when empty.
    std::function<bool(char letter)> sendControlShortcut;
    // The X window with the focus when empty.
    std::function<std::optional<platform::workspace::FrontmostWindow>()> frontmostWindow;
    // How long a copy may take to reach the clipboard, and the pause after select-all.
    std::chrono::milliseconds copyWait{60};
    std::chrono::milliseconds selectWait{20};
};

class FocusedTextAccessor final : public FocusedTextAccessing {
  public:
    using Dependencies = FocusedTextAccessorDependencies;

    explicit FocusedTextAccessor(Dependencies dependencies);

    std::optional<CapturedText> capture() override;
    bool writeBack(const CapturedText& captured, const std::string& text) override;

    // Window classes of terminal emulators (compared without regard to case).
    static bool isTerminalWindowClass(const std::string& name);

  private:
    std::optional<CapturedText> captureByAccessibility(
        const std::shared_ptr<platform::accessibility::AccessibleElement>& element);
    std::optional<CapturedText> captureByClipboard(
        const std::shared_ptr<platform::accessibility::AccessibleElement>& element);
    // Throws focusMoved unless the focus is still where the text was read.
    void requireFocusUnchanged(const WriteBackStrategy& strategy);
    void selectAllAndType(const std::string& text);
    unsigned long focusedWindow(bool* isTerminal = nullptr);

    Dependencies deps_;
};

}  // namespace parlowen
