#pragma once
// An application's windows as a screen reader meets them over AT-SPI: every element that is
// showing, with its role, name, states and place on screen. Kept apart from Qt's headers, whose
// keywords clash with GLib's.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace parlowen::testing {

struct ScreenBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    ScreenBox intersected(const ScreenBox& other) const;
};

struct AccessibleNode {
    std::string role;  // AT-SPI's name of the role, e.g. "push button"
    std::string name;
    std::string description;
    // A role the user operates or types into (button, check box, radio button, field, combo
    // box, slider, list ...): a screen reader has nothing else to call it by than its name.
    bool control = false;
    bool focusable = false;
    bool enabled = false;
    bool focused = false;
    bool selected = false;
    bool checked = false;
    ScreenBox extents;
    // The part of `extents` its ancestors leave visible (a scroll area clips its content).
    ScreenBox visible;
    // The nearest control that holds this node (a combo box holds its list), or -1.
    int controlAbove = -1;
    // The roles from the window down, for messages.
    std::string path;
};

// The showing elements of the showing windows of the application with process id `pid`, in
// tree order; empty while the application is not on the accessibility bus. Nothing is served
// from the client's cache: every property is asked of the application when read.
std::vector<AccessibleNode> showingElements(pid_t pid);

// Listens, from its creation on, for elements taking the focus anywhere on the bus, as a
// screen reader does to follow the user.
class FocusEvents {
  public:
    FocusEvents();
    ~FocusEvents();
    FocusEvents(const FocusEvents&) = delete;
    FocusEvents& operator=(const FocusEvents&) = delete;

    // Runs the bus's events until an element named `name` has taken the focus since the
    // listener was made or last asked; false if none has within `timeoutMs`.
    bool waitFor(const std::string& name, int timeoutMs);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace parlowen::testing
