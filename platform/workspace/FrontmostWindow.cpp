/*
 * Finds the X window that has the user's attention by reading _NET_ACTIVE_WINDOW from the root
 * window, falling back to the input focus. It then walks up the window tree until it has found
 * both a _NET_WM_PID and a WM_CLASS. The display-taking form does the work over the caller's
 * connection. The other form opens the default display, makes I/O errors non-fatal, and closes the
 * display again after one lookup.
 */
#include "workspace/FrontmostWindow.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace platform::workspace {
namespace {

void keepProcessAlive(Display*, void*) {}

std::optional<unsigned long> cardinalProperty(Display* display, Window window, Atom property,
                                              Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    // Asks for exactly one 32-bit item of the given type; a missing property, another type or
    // another format gives none. Xlib returns format-32 data as an array of long, hence the
    // unsigned long read.
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format,
                           &count, &remaining, &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
        value = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) XFree(data);
    return value;
}

Window parentOf(Display* display, Window window) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // A failed query returns 0, which ends the caller's upward walk.
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    return parent;
}

}  // namespace

std::optional<FrontmostWindow> frontmostWindow(Display* display) {
    if (display == nullptr) return std::nullopt;
    const Window rootWindow = DefaultRootWindow(display);
    const Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Window window = cardinalProperty(display, rootWindow, activeAtom, XA_WINDOW).value_or(0);
    if (window == 0) {
        // No window manager to ask: the focus window itself.
        int revert = 0;
        XGetInputFocus(display, &window, &revert);
        // PointerRoot means focus follows the pointer with no single window, so it counts as none.
        if (window == PointerRoot) window = 0;
    }
    // The root window is not an application window, so focus there gives no result.
    if (window == 0 || window == rootWindow) return std::nullopt;

    FrontmostWindow result;
    result.window = window;
    bool haveClass = false;
    // Toolkits put the process and class on the top-level window, which may be an ancestor
    // of the focus window.
    for (Window current = window; current != 0 && current != rootWindow;
         current = parentOf(display, current)) {
        // Once a pid is found lower down, ancestors are not asked again: the nearest window that
        // has one wins.
        if (!result.processId) {
            if (auto pid = cardinalProperty(display, current, pidAtom, XA_CARDINAL))
                result.processId = static_cast<pid_t>(*pid);
        }
        if (!haveClass) {
            XClassHint hint{nullptr, nullptr};
            if (XGetClassHint(display, current, &hint)) {
                haveClass = true;
                if (hint.res_name != nullptr) result.instanceName = hint.res_name;
                if (hint.res_class != nullptr) result.className = hint.res_class;
            }
            // XGetClassHint allocates both strings; they are freed whether or not the call
            // reported success.
            if (hint.res_name != nullptr) XFree(hint.res_name);
            if (hint.res_class != nullptr) XFree(hint.res_class);
        }
        // Both found, so there is no need to climb further toward the root.
        if (result.processId && haveClass) break;
    }
    return result;
}

std::optional<FrontmostWindow> frontmostWindow() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    // A lost server ends this lookup, never the process.
    XSetIOErrorExitHandler(display, keepProcessAlive, nullptr);
    auto result = frontmostWindow(display);
    XCloseDisplay(display);
    return result;
}

}  // namespace platform::workspace
