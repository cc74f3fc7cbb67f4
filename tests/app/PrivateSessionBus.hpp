#pragma once
// A private D-Bus session bus for one test run: a dbus-daemon of its own, listening in a
// temporary folder and starting no services, so only what the test registers is on it. Stopped
// by its process id.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ReadyProcess.hpp"
#include "TempDir.hpp"

namespace parlowen::testing {

class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        if (folder_.path().empty()) return;
        const std::string config = (folder_.path() / "session.conf").string();
        {
            // No <servicedir>: a name nobody owns stays unknown instead of being activated.
            std::ofstream out(config);
            out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:path="
                << (folder_.path() / "bus").string()
                << "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n";
        }
        // The daemon prints its address once it accepts connections.
        auto process = startAndAwaitLine([&](int fd) {
            return std::vector<std::string>{"dbus-daemon", "--nofork",
                                            "--print-address=" + std::to_string(fd),
                                            "--config-file=" + config};
        });
        pid_ = process.pid;
        address_ = process.line;
    }

    ~PrivateSessionBus() { stopProcess(pid_); }

    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // The bus address, or none when the daemon could not be started.
    const std::optional<std::string>& address() const { return address_; }

    // Makes the bus this process's session bus; call before anything connects to one.
    bool use() const {
        if (!address_) return false;
        setenv("DBUS_SESSION_BUS_ADDRESS", address_->c_str(), 1);
        return true;
    }

  private:
    ::testsupport::TempDir folder_;  // removed after the daemon has stopped
    pid_t pid_ = -1;
    std::optional<std::string> address_;
};

}  // namespace parlowen::testing
