// The text action's own cost: from the hotkey event to the written-back field, with a
// translator that answers at once, beside the same AT-SPI work called directly (find the
// focused field, read its frame, selection and text, replace the text). Warm-up first, sides
// alternated, the median of the rounds, the ratio and the difference printed (goal: the
// controller adds under 20 ms). Runs its own private accessibility bus and Xvfb.
#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "AccessibleFieldApp.hpp"
#include "XvfbServer.hpp"
#include "accessibility/AtspiAccessibility.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "input/FakeKeyEventTap.hpp"
#include "textaction/FocusedTextAccessor.hpp"
#include "textaction/TextActionController.hpp"
#include "ui/overlays/ActivityPresenter.hpp"
#include "ui/overlays/FieldIndicatorOverlay.hpp"
#include "ui/overlays/NotchOverlayManager.hpp"

namespace {

using namespace parlowen;
// An odd count gives the median a single middle value: index 10 of the 21 sorted times.
constexpr int kRounds = 21;
// Both paths switch the field between these two sentences, so every call writes a text that
// differs from what the field holds.
const std::string kGerman = "Ich habe heute Morgen den Zug verpasst und musste warten.";
const std::string kEnglish = "I missed the train this morning and had to wait.";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Nanoseconds to milliseconds, keeping fractions of a millisecond.
double msSince(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

// German becomes English and back, at once.
class InstantTranslator final : public TextTransform {
  public:
    std::string id() const override { return "instant"; }
    // Calls `done` before returning, so the translation itself adds no waiting; any text other
    // than kGerman becomes kGerman.
    void apply(const std::string& text, std::function<void(Outcome<std::string>)> done) override {
        done(Outcome<std::string>::success(text == kGerman ? kEnglish : kGerman));
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The order matters: the private session, then the X server, then the accessibility bus, and
    // only then the Qt application that connects to them.
    testing::enterPrivateAccessibilitySession(argc, argv);
    testing::XvfbServer xvfb;
    if (!xvfb.use()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    testing::startAccessibilityBus();
    // Set before the QApplication is built, since Qt picks its platform plugin when the
    // application is constructed.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int rc = 0;
    {
        // The inner scope ends the application and its widgets before the private accessibility
        // session is left.
        QApplication app(argc, argv);
        testing::FieldApp field("line", kGerman);
        if (!field.ready()) {
            std::fprintf(stderr, "the field application did not come up\n");
            return 1;
        }
        auto accessibility = std::make_shared<platform::accessibility::AtspiAccessibility>();
        QElapsedTimer wait;
        wait.start();
        // Waits up to 20 s for the field to take focus, pumping events in 50 ms slices; without a
        // focused element, the direct path returns after doing no work.
        while (!accessibility->focusedElement() && wait.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

        FocusedTextAccessor::Dependencies dependencies;
        dependencies.accessibility = accessibility;
        auto accessor = std::make_shared<FocusedTextAccessor>(std::move(dependencies));
        NotchOverlayManager::Dependencies quiet;
        quiet.log = [](LogSinkLevel, const std::string&, const std::string&) {};
        auto presenter = std::make_shared<ActivityPresenter>(
            std::make_shared<NotchOverlayManager>(std::move(quiet)),
            std::make_shared<FieldIndicatorOverlay>());
        // The fake key tap means no physical keyboard is read; the hotkey is raised by emitting
        // the manager's signal directly.
        GlobalHotkeyManager hotkeys({std::make_shared<platform::input::FakeKeyEventTap>(), {}, {}});
        TextActionController controller(accessor, std::make_shared<InstantTranslator>(), presenter,
                                        &hotkeys, [] { return false; }, {});
        bool finished = false;
        // The only sign that the controller's asynchronous run is over; `throughController` spins
        // the event loop until it is set.
        QObject::connect(&controller, &TextActionController::actionFinished,
                         [&] { finished = true; });

        auto throughController = [&] {
            finished = false;
            QElapsedTimer t;
            t.start();
            // Times the full path from the hotkey signal to `actionFinished`, with event
            // processing included.
            emit hotkeys.hotkeyEvent(HotkeyEvent::runTextAction);
            while (!finished) QCoreApplication::processEvents(QEventLoop::AllEvents);
            const double ms = msSince(t);
            // Let the overlay's own animation settle outside the timing.
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < 30) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return ms;
        };
        auto direct = [&] {
            QElapsedTimer t;
            t.start();
            // Does the same accessibility steps the controller needs (focus, frame, selection,
            // text, write-back) without the controller around them.
            auto element = accessibility->focusedElement();
            if (!element) return msSince(t);
            (void)element->extents();
            (void)element->selectedText();
            const auto text = element->text().value_or("");
            element->setText(text == kGerman ? kEnglish : kGerman);
            return msSince(t);
        };

        // Three warm-up pairs before anything is recorded.
        for (int i = 0; i < 3; ++i) {
            throughController();
            direct();
        }
        std::vector<double> controllerTimes, directTimes;
        for (int i = 0; i < kRounds; ++i) {
            // The order alternates each round, so drift on the machine falls on both sides alike.
            if (i % 2 == 0) {
                controllerTimes.push_back(throughController());
                directTimes.push_back(direct());
            } else {
                directTimes.push_back(direct());
                controllerTimes.push_back(throughController());
            }
        }
        const double c = median(controllerTimes), d = median(directTimes);
        std::printf("trigger to write-back (instant translator): %.2f ms (median of %d)\n", c,
                    kRounds);
        std::printf("AT-SPI read and write called directly:     %.2f ms\n", d);
        std::printf("ratio: %.2f, the controller's own cost: %.2f ms (goal: under 20 ms)\n",
                    d > 0 ? c / d : 0.0, c - d);
        // The field application is closed while the Qt application still exists.
        field.finish();
    }
    testing::leavePrivateAccessibilitySession();
    return rc;
}
