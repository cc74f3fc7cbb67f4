/*
 * Each helper opens its own connection to the X display named by the environment and keeps it for
 * its whole life, stored as an untyped pointer that `dpy` casts back to `Display*`. Keyboard and
 * Pointer inject input through XTest. Keyboard and `moveTo` wait with XSync until the server has
 * handled each event, while presses and releases are only flushed. FocusedWindow maps a small
 * window, takes the focus once the map is confirmed, and later drains the key presses it received.
 */
#include "X11TestSupport.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace parlowen::testing {
namespace {
// The headers hold the connection as `void*` so Xlib types never reach them; every member goes
// through this cast.
Display* dpy(void* display) { return static_cast<Display*>(display); }
}  // namespace

Keyboard::Keyboard() : display_(XOpenDisplay(nullptr)) {}

Keyboard::~Keyboard() {
    if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

void Keyboard::send(const std::string& key, bool pressed) {
    const KeyCode code = XKeysymToKeycode(dpy(display_), XStringToKeysym(key.c_str()));
    XTestFakeKeyEvent(dpy(display_), code, pressed ? True : False, CurrentTime);
    // XSync returns only after the server has handled the fake event, so the key is down or up
    // once `send` returns.
    XSync(dpy(display_), False);
}

Pointer::Pointer() : display_(XOpenDisplay(nullptr)) {}

Pointer::~Pointer() {
    if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

void Pointer::moveTo(int x, int y) {
    XTestFakeMotionEvent(dpy(display_), -1, x, y, CurrentTime);
    XSync(dpy(display_), False);
}

// Sent, not waited for: the server holds a delayed press and what follows it back, and the
// application must go on meanwhile, as it does while a user's finger is on its way.
void Pointer::press(unsigned button, unsigned long delayMs) {
    // XTest reads this last argument as a delay in milliseconds, which the server applies before
    // the press takes effect.
    XTestFakeButtonEvent(dpy(display_), button, True, delayMs);
    XFlush(dpy(display_));
}

void Pointer::release(unsigned button) {
    XTestFakeButtonEvent(dpy(display_), button, False, CurrentTime);
    XFlush(dpy(display_));
}

FocusedWindow::FocusedWindow() : display_(XOpenDisplay(nullptr)) {
    Display* d = dpy(display_);
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(d, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(d, window_);
    XEvent event;
    do {
        // Input focus can only go to a viewable window, so the focus is set only after MapNotify,
        // which StructureNotifyMask asks for.
        XNextEvent(d, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    XSync(d, False);
}

FocusedWindow::~FocusedWindow() { XCloseDisplay(dpy(display_)); }

std::vector<std::string> FocusedWindow::takeKeyPresses() {
    Display* d = dpy(display_);
    // Syncing first brings every key press the server has already delivered into the local queue
    // before it is drained.
    XSync(d, False);
    std::vector<std::string> keys;
    XEvent event;
    // Takes only this window's KeyPress events, without blocking, until none are queued.
    while (XCheckWindowEvent(d, window_, KeyPressMask, &event)) {
        // Index 0 is the key's first symbol, so a key held with Shift is still named by its
        // unshifted keysym.
        const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
        keys.emplace_back(name != nullptr ? name : "?");
    }
    return keys;
}

}  // namespace parlowen::testing
