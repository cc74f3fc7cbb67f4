#pragma once
// A window manager for one test: openbox on the test's X server, started like Xvfb and stopped by
// its process id. It frames, places, activates and iconifies windows as a desktop's does, and
// tells each window its frame (_NET_FRAME_EXTENTS) only after it has framed it.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ReadyProcess.hpp"

// Xlib's macros (Bool, Status, None ...) clash with Qt's names: include this after Qt headers.
#include <X11/Xlib.h>

namespace parlowen::testing {

class WindowManager {
  public:
    explicit WindowManager(const std::string& display) {
        pid_ = fork();
        if (pid_ == 0) {
            setenv("DISPLAY", display.c_str(), 1);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, STDOUT_FILENO);
                dup2(devnull, STDERR_FILENO);
            }
            execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return;
        Display* x = XOpenDisplay(display.c_str());
        if (x == nullptr) return;
        // Ready once it frames a window: it announces itself on the root window well before it
        // manages any (it reads its theme and fonts first, slowly on a loaded machine).
        const Window root = DefaultRootWindow(x);
        const Window probe = XCreateSimpleWindow(x, root, 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(x, probe);
        XSync(x, False);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            Window rootOut = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (XQueryTree(x, probe, &rootOut, &parent, &children, &count) && children)
                XFree(children);
            if (parent != 0 && parent != root) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        XDestroyWindow(x, probe);
        XCloseDisplay(x);
    }

    ~WindowManager() { stopProcess(pid_); }

    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // False when openbox is not installed or framed no window within 60 s.
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace parlowen::testing
