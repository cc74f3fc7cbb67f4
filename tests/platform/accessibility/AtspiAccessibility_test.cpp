#include <gtest/gtest.h>

#include <unistd.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "XvfbServer.hpp"
#include "accessibility/AtspiAccessibility.hpp"

namespace {

using namespace platform::accessibility;

parlowen::testing::XvfbServer* server = nullptr;

// Starts the accessible field application and waits until its field has the focus.
class FieldApp {
  public:
    FieldApp(const char* kind, const std::string& content) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        process_.setProcessEnvironment(env);
        process_.start(ATSPI_FIELD_APP, {kind, QString::fromStdString(content)});
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20000 && !process_.canReadLine()) process_.waitForReadyRead(50);
        ready_ = process_.canReadLine() && process_.readLine().trimmed() == "ready";
    }
    ~FieldApp() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool ready() const { return ready_; }
    std::string finish() {
        process_.write("quit\n");
        process_.waitForFinished(10000);
        return process_.readAllStandardOutput().toStdString();
    }

  private:
    QProcess process_;
    bool ready_ = false;
};

// The application registers with the accessibility registry shortly after it shows.
std::shared_ptr<AccessibleElement> waitForFocusedElement(AtspiAccessibility& accessibility) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000) {
        if (auto element = accessibility.focusedElement()) return element;
        QThread::msleep(50);
    }
    return nullptr;
}

TEST(AtspiAccessibility, ReadsAndReplacesTheWholeTextOfAFocusedLineEdit) {
    FieldApp app("line", "Ich habe den Zug verpasst.");
    ASSERT_TRUE(app.ready());
    AtspiAccessibility accessibility;
    auto element = waitForFocusedElement(accessibility);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->text(), std::optional<std::string>("Ich habe den Zug verpasst."));
    EXPECT_EQ(element->selectedText(), std::nullopt);
    EXPECT_FALSE(element->isTerminal());
    const auto frame = element->extents();
    ASSERT_TRUE(frame.has_value());
    EXPECT_GE(frame->x, 100);
    EXPECT_GE(frame->y, 120);
    EXPECT_GT(frame->width, 0);
    auto again = accessibility.focusedElement();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(element->isSameElement(*again));

    EXPECT_TRUE(element->setText("I missed the train."));
    EXPECT_EQ(app.finish(), "I missed the train.");
}

TEST(AtspiAccessibility, ReplacesOnlyTheSelectionOfAMultiLineField) {
    FieldApp app("multi", "erste Zeile\nzweite Zeile, grün\ndritte Zeile");
    ASSERT_TRUE(app.ready());
    AtspiAccessibility accessibility;
    auto element = waitForFocusedElement(accessibility);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->selectedText(), std::optional<std::string>("zweite Zeile, grün"));
    EXPECT_TRUE(element->setSelectedText("second line, green ✓"));
    EXPECT_EQ(app.finish(), "erste Zeile\nsecond line, green ✓\ndritte Zeile");
}

}  // namespace

// Runs itself again inside a private D-Bus session with a private runtime folder, so the
// accessibility bus is ours alone; then starts an X server and the accessibility bus.
int main(int argc, char** argv) {
    if (std::getenv("PARLOWEN_PRIVATE_A11Y") == nullptr) {
        char folder[] = "/tmp/parlowen-a11y-XXXXXX";
        if (mkdtemp(folder) != nullptr) {
            setenv("XDG_RUNTIME_DIR", folder, 1);
            setenv("PARLOWEN_PRIVATE_A11Y", folder, 1);
            std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
            for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
            args.push_back(nullptr);
            execvp("dbus-run-session", args.data());
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    parlowen::testing::XvfbServer xvfb;
    server = &xvfb;
    if (!xvfb.use()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    std::system(
        "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
        "org.a11y.Bus.GetAddress >/dev/null 2>&1");
    const int rc = RUN_ALL_TESTS();
    if (const char* folder = std::getenv("PARLOWEN_PRIVATE_A11Y"))
        std::filesystem::remove_all(folder);
    return rc;
}
