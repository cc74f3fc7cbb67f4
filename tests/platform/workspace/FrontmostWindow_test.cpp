// GoogleTest before Xlib, whose macros (None, Bool) break its templates.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "workspace/FrontmostWindow.hpp"

#include "XvfbServer.hpp"

namespace {

using platform::workspace::frontmostWindow;

// Opens a display on the fixture's Xvfb server and builds a mapped top-level window with a child.
// The top-level is tagged with a process id and a WM_CLASS, so the tests can check what
// frontmostWindow reads back.
class FrontmostWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.display().has_value()) << "Xvfb did not start";
        display_ = XOpenDisplay(server_.display()->c_str());
        ASSERT_NE(display_, nullptr);
        root_ = DefaultRootWindow(display_);
        topLevel_ = XCreateSimpleWindow(display_, root_, 10, 10, 200, 100, 0, 0, 0);
        child_ = XCreateSimpleWindow(display_, topLevel_, 5, 5, 50, 20, 0, 0, 0);
        // For format 32, Xlib passes each item as a long, so the value is held in an unsigned long
        // rather than a 32-bit type.
        const unsigned long pid = 4242;
        XChangeProperty(display_, topLevel_, XInternAtom(display_, "_NET_WM_PID", False),
                        XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        // These are writable arrays because XClassHint holds plain char* fields.
        char name[] = "xterm", className[] = "XTerm";
        XClassHint hint{name, className};
        XSetClassHint(display_, topLevel_, &hint);
        XMapWindow(display_, topLevel_);
        XMapWindow(display_, child_);
        // XSync flushes and waits, so the server holds every window and property before a test
        // queries them.
        XSync(display_, False);
    }
    void TearDown() override {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    void setActiveWindow(Window window) {
        const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        // Zero deletes _NET_ACTIVE_WINDOW from the root, as if no window manager were running.
        if (window == 0) {
            XDeleteProperty(display_, root_, active);
        } else {
            XChangeProperty(display_, root_, active, XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&window), 1);
        }
        XSync(display_, False);
    }

    parlowen::testing::XvfbServer server_;
    Display* display_ = nullptr;
    Window root_ = 0, topLevel_ = 0, child_ = 0;
};

TEST_F(FrontmostWindowTest, ReadsTheActiveWindowsProcessAndClass) {
    setActiveWindow(topLevel_);
    const auto window = frontmostWindow(display_);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->window, topLevel_);
    EXPECT_EQ(window->processId, std::optional<pid_t>(4242));
    EXPECT_EQ(window->instanceName, "xterm");
    EXPECT_EQ(window->className, "XTerm");
}

TEST_F(FrontmostWindowTest, WithoutAWindowManagerClimbsFromTheFocusToItsTopLevel) {
    setActiveWindow(0);
    XSetInputFocus(display_, child_, RevertToParent, CurrentTime);
    XSync(display_, False);
    const auto window = frontmostWindow(display_);
    ASSERT_TRUE(window.has_value());
    // The reported window is the focused child itself, while the process id and class come from
    // its top-level ancestor.
    EXPECT_EQ(window->window, child_);
    EXPECT_EQ(window->processId, std::optional<pid_t>(4242));
    EXPECT_EQ(window->className, "XTerm");

    // With PointerRoot focus no single window holds the focus, so frontmostWindow is expected to
    // return nothing.
    XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
    EXPECT_FALSE(frontmostWindow(display_).has_value());
}

}  // namespace
