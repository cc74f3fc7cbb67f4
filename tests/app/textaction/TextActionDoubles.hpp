#pragma once
// Doubles for the text action: a focused element and the accessibility layer that reports
// it, a keyboard that records shortcuts (and copies like an application would), and an
// inserter that records what it types.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/AccessibleElement.hpp"
#include "dictation/TextInserting.hpp"
#include "workspace/FrontmostWindow.hpp"

namespace parlowen::testing {

using platform::accessibility::AccessibleElement;
using platform::accessibility::ScreenRect;

class FakeElement final : public AccessibleElement {
  public:
    explicit FakeElement(std::string identity) : identity_(std::move(identity)) {}

    std::optional<std::string> value;
    std::optional<std::string> selection;
    std::optional<ScreenRect> frame;
    bool acceptsWrites = true;
    bool terminal = false;
    std::vector<std::string> writes;  // "text:…" or "selection:…"

    std::optional<std::string> text() override { return value; }
    std::optional<std::string> selectedText() override { return selection; }
    bool setText(const std::string& text) override {
        if (!acceptsWrites) return false;
        writes.push_back("text:" + text);
        value = text;
        return true;
    }
    bool setSelectedText(const std::string& text) override {
        if (!acceptsWrites) return false;
        writes.push_back("selection:" + text);
        return true;
    }
    std::optional<ScreenRect> extents() override { return frame; }
    bool isTerminal() override { return terminal; }
    bool isSameElement(const AccessibleElement& other) const override {
        const auto* fake = dynamic_cast<const FakeElement*>(&other);
        return fake != nullptr && fake->identity_ == identity_;
    }

  private:
    std::string identity_;
};

class FakeAccessibility final : public platform::accessibility::Accessibility {
  public:
    std::shared_ptr<AccessibleElement> focused;
    std::shared_ptr<AccessibleElement> focusedElement() override { return focused; }
};

// Everything the keyboard and the inserter did, in order: "ctrl+a", "ctrl+c", "type:…".
struct FakeDesktop {
    std::vector<std::string> events;
    // What the focused application puts on the clipboard for Control+C; none ignores it.
    std::optional<std::string> copies;
    std::optional<platform::workspace::FrontmostWindow> window =
        platform::workspace::FrontmostWindow{42, 1000, "editor", "Editor"};

    std::function<bool(char)> shortcut() {
        return [this](char letter) {
            events.push_back(std::string("ctrl+") + letter);
            if (letter == 'c' && copies)
                QGuiApplication::clipboard()->setText(QString::fromStdString(*copies));
            return true;
        };
    }
    std::function<std::optional<platform::workspace::FrontmostWindow>()> frontmost() {
        return [this] { return window; };
    }
};

class RecordingInserter final : public TextInserting {
  public:
    explicit RecordingInserter(std::vector<std::string>& events) : events_(events) {}
    void insert(const std::string& text) override { events_.push_back("type:" + text); }

  private:
    std::vector<std::string>& events_;
};

// A clipboard holding more than plain text, and the check that all of it is back.
inline void putTextAndImageOnClipboard() {
    auto data = new QMimeData;
    data->setText("was on the clipboard");
    data->setData("image/png", QByteArray("\x89PNG-bytes", 10));
    QGuiApplication::clipboard()->setMimeData(data);
}
inline bool clipboardHoldsTextAndImage() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    return data != nullptr && data->text() == "was on the clipboard" &&
           data->data("image/png") == QByteArray("\x89PNG-bytes", 10);
}

}  // namespace parlowen::testing
