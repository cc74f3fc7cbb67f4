#pragma once
// A window manager for one test: openbox on the test's X server. It frames, places, activates
// and iconifies windows as a desktop's does, and tells each window its frame
// (_NET_FRAME_EXTENTS) only after it has framed it.
#include <string>

#include "XClientProgram.hpp"

namespace parlowen::testing {

class WindowManager : public XClientProgram {
  public:
    explicit WindowManager(const std::string& display)
        : XClientProgram(display, {"openbox", "--sm-disable"}) {
        // Ready once it frames a window: it announces itself on the root window well before it
        // manages any (it reads its theme and fonts first, slowly on a loaded machine).
        Display* own = XOpenDisplay(display.c_str());
        if (own == nullptr) return;
        const Window root = DefaultRootWindow(own);
        const Window probe = XCreateSimpleWindow(own, root, 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(own, probe);
        XSync(own, False);
        awaitReady(display, std::chrono::seconds(60), [probe, root](Display* x) {
            Window rootOut = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (XQueryTree(x, probe, &rootOut, &parent, &children, &count) && children)
                XFree(children);
            return parent != 0 && parent != root;
        });
        XDestroyWindow(own, probe);
        XCloseDisplay(own);
    }
};

}  // namespace parlowen::testing
