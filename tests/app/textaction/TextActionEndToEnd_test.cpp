// The text action end to end: the text-action keys pressed through XTest reach the hotkey
// listener; the container's controller reads a German sentence from another application over
// AT-SPI, shows the overlay and the red dot while a translating double answers, and writes the
// English text back through AT-SPI.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include "AccessibleFieldApp.hpp"
#include "ServiceTestSupport.hpp"
#include "TempDir.hpp"
#include "TestPaths.hpp"
#include "accessibility/AtspiAccessibility.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "settings/UserDefaults.hpp"
#include "shell/ServiceContainer.hpp"
#include "textaction/TextActionController.hpp"
#include "translation/TranslationService.hpp"
#include "ui/overlays/FieldIndicatorOverlay.hpp"
#include "ui/overlays/NotchOverlayManager.hpp"
#include "x11/X11TestSupport.hpp"

namespace parlowen {
namespace {

using namespace platform::translation;

// Translates when the test says so.
class HeldTranslator final : public TranslationService, public TranslationSession {
  public:
    // Every text handed to translate, in order.
    std::vector<std::string> received;
    // Only the latest completion is kept; its being set tells the test the request arrived, and
    // calling it answers.
    std::function<void(TranslationResult)> pending;

    void prepareSession(
        const Configuration&,
        std::function<void(std::shared_ptr<TranslationSession>)> onSession) override {
        // Aliasing constructor with an empty owner: the session pointer refers to this translator
        // without owning it, so releasing the session never deletes it, and the translator must
        // outlive any use of the session.
        onSession(std::shared_ptr<TranslationSession>(std::shared_ptr<void>(), this));
    }
    void translate(std::string text, std::function<void(TranslationResult)> done) override {
        received.push_back(std::move(text));
        pending = std::move(done);
    }
};

// A loose colour test that tolerates scaling and blending, accepting strong red with little green
// and blue.
bool isRed(QColor c) { return c.red() > 200 && c.green() < 100 && c.blue() < 100; }

// Pixels that are not the black of the empty screen.
int litPixels(const QImage& image, const QRect& area) {
    // Counts pixels in the area, edges included, that are not exact black.
    int lit = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixel(x, y) != qRgb(0, 0, 0)) ++lit;
    return lit;
}

QImage screen(const QString& name) {
    // Grabs the whole primary screen (window 0) and converts it to RGB32 so pixels compare
    // directly with qRgb values; each shot is also saved under its name in the screenshot
    // directory.
    QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(
        QImage::Format_RGB32);
    QDir().mkpath(::testsupport::screenshotDir());
    image.save((QString(::testsupport::screenshotDir()) + "/%1.png").arg(name));
    return image;
}

TEST(TextActionEndToEnd, TheKeysTranslateTheFocusedFieldWhileTheOverlayAndTheDotShow) {
    const std::string german = "Ich habe heute Morgen den Zug verpasst und musste warten.";
    const std::string english = "I missed the train this morning and had to wait.";
    testing::FieldApp app("line", german);
    ASSERT_TRUE(app.ready());
    platform::accessibility::AtspiAccessibility accessibility;
    std::shared_ptr<platform::accessibility::AccessibleElement> field;
    // Polls until AT-SPI reports the field application's focused element, for up to 20 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (field = accessibility.focusedElement()) != nullptr; },
                                20000));
    const auto frame = field->extents();
    ASSERT_TRUE(frame.has_value());

    ::testsupport::TempDir temp;
    auto defaults = std::make_shared<platform::settings::InMemoryDefaults>();
    auto translator = std::make_shared<HeldTranslator>();
    ServiceContainer::Options options;
    options.dictation.supportDirectory = temp.path();
    options.dictation.defaults = defaults;
    options.dictation.log = {};
    options.dictation.makeAudioRecorder = [] { return std::make_shared<testing::FakeRecorder>(); };
    options.provideActiveModelManagerServices = false;
    // The container uses the held translator, so the test decides when the translation finishes.
    options.translationService = translator;
    ServiceContainer container(std::move(options));
    auto controller = container.textActionController();
    auto hotkeys = container.hotkeyManager();
    hotkeys->startListening();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hotkeys->isListening(); }, 10000));
    // The action preset is Left Super plus Shift, which the XTest presses and releases below must
    // match.
    ASSERT_EQ(hotkeys->actionPreset(), HotkeyPreset::leftCmdShift);
    bool finished = false;
    QObject::connect(controller.get(), &TextActionController::actionFinished,
                     [&] { finished = true; });

    testing::Keyboard keyboard;
    ASSERT_TRUE(keyboard.ok());
    keyboard.down("Super_L");
    keyboard.down("Shift_L");
    keyboard.up("Shift_L");
    keyboard.up("Super_L");

    // While the translator works: the overlay is open and the dot sits on the field's corner.
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(translator->pending); }, 20000));
    EXPECT_EQ(translator->received, std::vector<std::string>{german});
    auto notch = container.notchOverlayManager();
    ASSERT_TRUE(QTest::qWaitFor([&] { return notch->isVisible(); }, 10000));
    QWidget* dot = container.fieldIndicatorOverlay()->window();
    ASSERT_NE(dot, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dot->windowHandle()->isExposed(); }, 10000));
    const QPoint corner(static_cast<int>(frame->x), static_cast<int>(frame->y));
    // The dot is a 12 by 12 window centred on the field's top-left corner; a corner at (100, 200)
    // gives a rectangle starting at (94, 194).
    EXPECT_EQ(dot->geometry(), QRect(corner - QPoint(6, 6), QSize(12, 12)));
    // Fresh screenshots are polled because the window can be exposed before the red dot shows on
    // screen.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return isRed(screen("text_action_working").pixelColor(corner)); }, 10000));
    const QImage working = screen("text_action_working");
    QWidget* panel = notch->controller()->window();
    EXPECT_TRUE(panel->isVisible());
    const QRect panelArea = panel->geometry();
    // The notch panel must paint something while working; any non-black pixel in its geometry
    // counts.
    EXPECT_GT(litPixels(working, panelArea), 0);  // the level bars at rest

    // Answering the held request lets the controller write the English text back and finish.
    translator->pending(TranslationResult(english));
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 20000));
    EXPECT_FALSE(controller->isRunning());
    EXPECT_FALSE(dot->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notch->isVisible(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !isRed(screen("text_action_done").pixelColor(corner)); }, 10000));
    EXPECT_FALSE(panel->isVisible());
    // After hiding, the panel's former area must be pure black on screen.
    EXPECT_EQ(litPixels(screen("text_action_done"), panelArea), 0);
    hotkeys->stopListening();
    // The field application's final text must be the English translation written back over AT-SPI.
    EXPECT_EQ(app.finish(), english);
}

}  // namespace
}  // namespace parlowen
