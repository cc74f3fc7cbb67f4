#pragma once
// A system tray for one test: trayer on the test's X server. Ready once it owns the tray
// selection of screen 0, so a tray icon shown afterwards is embedded at once. As a panel it
// keeps its strip at the top of the screen for itself, out of the free area a window manager
// gives to windows.
#include <string>
#include <vector>

#include "XClientProgram.hpp"

namespace parlowen::testing {

class TrayHost : public XClientProgram {
  public:
    enum class Kind { overlay, panel };

    explicit TrayHost(const std::string& display, Kind kind = Kind::overlay)
        : XClientProgram(display, arguments(kind)) {
        awaitReady(display, std::chrono::seconds(20), [](Display* x) {
            return XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False)) != 0;
        });
    }

  private:
    static std::vector<std::string> arguments(Kind kind) {
        std::vector<std::string> args{"trayer", "--edge",      "top",     "--align",
                                      "right",  "--widthtype", "request", "--height",
                                      "32",     "--expand",    "false"};
        if (kind == Kind::panel)
            args.insert(args.end(), {"--SetDockType", "true", "--SetPartialStrut", "true"});
        return args;
    }
};

}  // namespace parlowen::testing
