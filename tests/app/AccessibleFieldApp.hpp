#pragma once
// Accessibility tests against real AT-SPI: a private D-Bus session and runtime folder for the
// test executable, and the accessible field application (::testsupport::atspiFieldApp()) as the
// other side.
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildLines.hpp"
#include "TestPaths.hpp"

namespace parlowen::testing {

// Runs the executable again inside its own D-Bus session with a private runtime folder, so the
// accessibility bus is its alone. Returns only in the second run (or when that cannot start).
inline void enterPrivateAccessibilitySession(int argc, char** argv) {
    if (std::getenv("PARLOWEN_PRIVATE_A11Y") != nullptr) return;
    char folder[] = "/tmp/parlowen-a11y-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    setenv("XDG_RUNTIME_DIR", folder, 1);
    setenv("PARLOWEN_PRIVATE_A11Y", folder, 1);
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("dbus-run-session", args.data());
}

// Starts the accessibility bus; call once the X server is in place.
inline void startAccessibilityBus() {
    std::system(
        "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
        "org.a11y.Bus.GetAddress >/dev/null 2>&1");
}

inline void leavePrivateAccessibilitySession() {
    if (const char* folder = std::getenv("PARLOWEN_PRIVATE_A11Y"))
        std::filesystem::remove_all(folder);
}

// Starts the accessible field application and waits until its field has the focus.
class FieldApp {
  public:
    FieldApp(const char* kind, const std::string& content) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        process_.setProcessEnvironment(env);
        process_.start(::testsupport::atspiFieldApp(), {kind, QString::fromStdString(content)});
        ready_ = readChildLine(process_, 20000, false) == "ready";
    }
    ~FieldApp() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool ready() const { return ready_; }
    // Waits until keys typed into a field that handles them itself have made its text `expected`
    // (the application may handle them after the typing returned); false after a minute.
    bool waitForTyped(const std::string& expected) {
        QElapsedTimer timer;
        timer.start();
        while (const auto line = readChildLine(process_, 60000 - timer.elapsed(), false))
            if (*line == "typed " + expected) return true;
        return false;
    }
    // Quits the application and returns the field's text.
    std::string finish() {
        process_.write("quit\n");
        process_.waitForFinished(10000);
        QByteArray out = process_.readAllStandardOutput();
        // Reports of typing not yet read come before the text.
        while (out.startsWith("typed ") && out.contains('\n')) out.remove(0, out.indexOf('\n') + 1);
        return out.toStdString();
    }

  private:
    QProcess process_;
    bool ready_ = false;
};

}  // namespace parlowen::testing
