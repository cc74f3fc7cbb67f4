#pragma once
// A private X server for one test: Xvfb picks a free display number itself (-displayfd), so
// tests running in parallel never collide. Its one screen is 1280x800 unless the test asks for
// another size ("800x600"). Stopped by its process id.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ReadyProcess.hpp"

namespace parlowen::testing {

class XvfbServer {
  public:
    explicit XvfbServer(const std::string& screen = "1280x800") {
        // The server writes its display number once it accepts connections.
        auto process = startAndAwaitLine([&](int fd) {
            return std::vector<std::string>{"Xvfb",      "-displayfd", std::to_string(fd),
                                            "-screen",   "0",          screen + "x24",
                                            "-nolisten", "tcp",        "-noreset"};
        });
        pid_ = process.pid;
        if (process.line) display_ = ":" + *process.line;
    }

    ~XvfbServer() { stopProcess(pid_); }

    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", or none when the server could not be started.
    const std::optional<std::string>& display() const { return display_; }

    // Points this process (and its children) at the server.
    bool use() const {
        if (!display_) return false;
        setenv("DISPLAY", display_->c_str(), 1);
        return true;
    }

  private:
    pid_t pid_ = -1;
    std::optional<std::string> display_;
};

}  // namespace parlowen::testing
