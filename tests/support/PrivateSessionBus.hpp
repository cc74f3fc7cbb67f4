#pragma once
// A private D-Bus session bus for one test run: a dbus-daemon of its own, listening in a
// temporary folder and starting no services, so only what the test registers is on it. Stopped
// by its process id.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace testsupport {

class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "parlowen-bus-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        folder_ = pattern;
        const auto config = folder_ / "session.conf";
        {
            // No <servicedir>: a name nobody owns stays unknown instead of being activated.
            std::ofstream out(config);
            out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:path="
                << (folder_ / "bus").string()
                << "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n";
        }
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            dup2(fds[1], STDOUT_FILENO);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, STDERR_FILENO);
            const std::string option = "--config-file=" + config.string();
            execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address", option.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return;
        }
        // The daemon prints its address once it accepts connections.
        std::string address;
        pollfd p{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 200) >= 0) {
            if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
            char c = 0;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            address += c;
        }
        close(fds[0]);
        if (!address.empty()) address_ = address;
    }

    ~PrivateSessionBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }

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
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::optional<std::string> address_;
};

}  // namespace testsupport
