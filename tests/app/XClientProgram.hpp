#pragma once
// A desktop program for one test (a tray host, a window manager) on the test's X server,
// started like Xvfb, with its output discarded, and stopped by its process id when the object
// goes. Ready once the test's own look at the server says so.
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ReadyProcess.hpp"

// Xlib's macros (Bool, Status, None ...) clash with Qt's names: include this after Qt headers.
#include <X11/Xlib.h>

namespace parlowen::testing {

class XClientProgram {
  public:
    ~XClientProgram() { stopProcess(pid_); }

    XClientProgram(const XClientProgram&) = delete;
    XClientProgram& operator=(const XClientProgram&) = delete;

    // False when the program is not installed or never became ready in its time.
    bool ready() const { return ready_; }

  protected:
    XClientProgram(const std::string& display, std::vector<std::string> args)
        : pid_(startQuietly(std::move(args), [&] { setenv("DISPLAY", display.c_str(), 1); })) {}

    // Asks `isReady` on a connection of its own every 50 ms until it holds or `limit` passed.
    void awaitReady(const std::string& display, std::chrono::seconds limit,
                    const std::function<bool(Display*)>& isReady) {
        if (pid_ < 0) return;
        Display* x = XOpenDisplay(display.c_str());
        if (x == nullptr) return;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (isReady(x)) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        XCloseDisplay(x);
    }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace parlowen::testing
