#pragma once
// Tests that run the real parlowen binary: waiting on its log, its windows on the test's X
// server, and what it printed on standard error.
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "ServiceTestSupport.hpp"

// Xlib's macros (Bool, Status, None ...) clash with Qt's names: include this after Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace parlowen::testing {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls without an event loop of this process. Sanitizer runs are several times slower: every
// timeout stretches by their scale.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout * EventLoop::timeoutScale();
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// The lines of a program's standard error that come from the libraries under it rather than
// from us: ALSA's and JACK's device probing, whisper.cpp's and ggml's model loading.
inline std::string libraryNoise(const QString& standardError) {
    QStringList noise;
    for (const QString& line : standardError.split('\n')) {
        if (line.startsWith("ALSA lib") || line.contains("jack", Qt::CaseInsensitive) ||
            line.startsWith("whisper_") || line.startsWith("ggml_") ||
            line.startsWith("Expression '"))
            noise << line;
    }
    return noise.join('\n').toStdString();
}

// A window listed by XQueryTree may be gone before it is asked about, and Xlib's default
// handler would then end the whole test process: such requests fail instead (a gone window
// reads as not shown); other errors are printed.
inline void tolerateVanishedWindows() {
    XSetErrorHandler([](Display*, XErrorEvent* e) {
        if (e->error_code != BadWindow && e->error_code != BadDrawable) {
            std::fprintf(stderr, "X error %d (request %d)\n", e->error_code, e->request_code);
        }
        return 0;
    });
}

// The X server as the user sees it: the top-level windows a program has on screen.
class X11Windows {
  public:
    explicit X11Windows(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
        tolerateVanishedWindows();
    }
    ~X11Windows() {
        if (x_) XCloseDisplay(x_);
    }
    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;
    bool ok() const { return x_ != nullptr; }

    // Shown top-level windows of process `pid` titled `title`.
    std::vector<Window> shown(long pid, const std::string& title) {
        std::vector<Window> found;
        Window root = DefaultRootWindow(x_), parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x_, root, &root, &parent, &children, &count)) return found;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(x_, children[i], &a) || a.map_state != IsViewable) continue;
            if (pidOf(children[i]) != pid || titleOf(children[i]) != title) continue;
            found.push_back(children[i]);
        }
        if (children) XFree(children);
        return found;
    }

    // Asks the window to close, as a window manager's close button does.
    void close(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x_, window, False, NoEventMask, &event);
        XSync(x_, False);
    }

  private:
    long pidOf(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = -1;
        if (XGetWindowProperty(x_, window, XInternAtom(x_, "_NET_WM_PID", False), 0, 1, False,
                               XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
            data != nullptr && items == 1 && format == 32)
            pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return pid;
    }
    std::string titleOf(Window window) {
        char* name = nullptr;
        std::string title;
        if (XFetchName(x_, window, &name) && name) title = name;
        if (name) XFree(name);
        return title;
    }

    Display* x_;
};

}  // namespace parlowen::testing
