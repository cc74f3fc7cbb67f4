#pragma once
// The window that has the user's attention: the window manager's active window, or without
// one the X input focus, told by its top-level window's process and class.
#include <sys/types.h>

#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace platform::workspace {

struct FrontmostWindow {
    unsigned long window = 0;        // the active (or focused) X window
    std::optional<pid_t> processId;  // _NET_WM_PID of it or of its nearest ancestor that has one
    std::string instanceName;        // WM_CLASS, first part ("xterm")
    std::string className;           // WM_CLASS, second part ("XTerm")
};

// Over an open connection; none when no window has the focus.
std::optional<FrontmostWindow> frontmostWindow(Display* display);
// Over a connection of its own to the default display; none without a display.
std::optional<FrontmostWindow> frontmostWindow();

}  // namespace platform::workspace
