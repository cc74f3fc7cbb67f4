#include "input/Accessibility.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "input/XConnection.hpp"

#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

namespace platform::input {

bool isX11InputAvailable() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    Display* display = openXConnection();
    if (display == nullptr) return false;
    int opcode = 0, event = 0, error = 0;
    bool ok = XQueryExtension(display, "XInputExtension", &opcode, &event, &error);
    if (ok) {
        int major = 2, minor = 2;
        ok = XIQueryVersion(display, &major, &minor) == Success &&
             (major > 2 || (major == 2 && minor >= 2));
    }
    XCloseDisplay(display);
    return ok;
}

bool openAccessibilitySettings() {
    // Known desktop panels, tried in order; each is started detached.
    static const char* const commands[][3] = {
        {"gnome-control-center", "universal-access", nullptr},
        {"systemsettings", "kcm_access", nullptr},
    };
    for (const auto& argv : commands) {
        std::string found;
        if (const char* path = std::getenv("PATH")) {
            std::string dirs = path;
            std::size_t start = 0;
            while (start <= dirs.size()) {
                const auto end = dirs.find(':', start);
                const auto dir = dirs.substr(start, end == std::string::npos ? end : end - start);
                const auto candidate = (dir.empty() ? std::string(".") : dir) + "/" + argv[0];
                if (access(candidate.c_str(), X_OK) == 0) {
                    found = candidate;
                    break;
                }
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
        if (found.empty()) continue;
        const pid_t child = fork();
        if (child < 0) return false;
        if (child == 0) {
            // Double fork so the panel is not left as our zombie.
            if (fork() == 0) {
                setsid();
                execl(found.c_str(), argv[0], argv[1], static_cast<char*>(nullptr));
            }
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return true;
    }
    return false;
}

}  // namespace platform::input
