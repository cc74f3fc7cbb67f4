#pragma once
// A system tray for one test: trayer on the test's X server, started like Xvfb and stopped by
// its process id. Ready once it owns the tray selection of screen 0, so a tray icon shown
// afterwards is embedded at once. As a panel it keeps its strip at the top of the screen for
// itself, out of the free area a window manager gives to windows.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ReadyProcess.hpp"

// Xlib's macros (Bool, Status, None ...) clash with Qt's names: include this after Qt headers.
#include <X11/Xlib.h>

namespace parlowen::testing {

class TrayHost {
  public:
    enum class Kind { overlay, panel };

    explicit TrayHost(const std::string& display, Kind kind = Kind::overlay) {
        pid_ = fork();
        if (pid_ == 0) {
            setenv("DISPLAY", display.c_str(), 1);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, STDOUT_FILENO);
                dup2(devnull, STDERR_FILENO);
            }
            if (kind == Kind::panel)
                execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype",
                       "request", "--height", "32", "--expand", "false", "--SetDockType", "true",
                       "--SetPartialStrut", "true", static_cast<char*>(nullptr));
            else
                execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype",
                       "request", "--height", "32", "--expand", "false",
                       static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return;
        Display* x = XOpenDisplay(display.c_str());
        if (x == nullptr) return;
        const Atom selection = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (XGetSelectionOwner(x, selection) != 0) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        XCloseDisplay(x);
    }

    ~TrayHost() { stopProcess(pid_); }

    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // False when trayer is not installed or did not take the tray within 20 s.
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace parlowen::testing
