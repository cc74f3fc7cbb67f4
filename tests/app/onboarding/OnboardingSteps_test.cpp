// The onboarding flow's steps in each of their states, grabbed on a real X server and checked
// for their texts, the colours of their controls, and that nothing is squeezed or cut off.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ScreenshotSupport.hpp"
#include "TempDir.hpp"
#include "ViewModelTestSupport.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/onboarding/AccessibilityStep.hpp"
#include "ui/onboarding/KeyCapView.hpp"
#include "ui/onboarding/MicrophoneStep.hpp"
#include "ui/onboarding/ModelDownloadStep.hpp"
#include "ui/onboarding/OnboardingModelCard.hpp"
#include "ui/onboarding/OnboardingView.hpp"
#include "ui/pages/ModelsViewModel.hpp"

namespace parlowen {
namespace {

namespace core = quorvale::core;
using testing::saveShot;
using testing::ViewModelRig;
using Mic = MicrophoneStep::Controls;
using ModelControls = ModelDownloadStep::Controls;

// Builds a catalogue entry from a file name, an empty second field, a size in bytes (142000000
// unless given), a fixed description and the downloaded flag. The size is what the card's size
// line turns into megabytes.
core::ModelInfoWithStatus entry(const std::string& name, bool downloaded,
                                std::uint64_t size = 142000000) {
    return {name, "", size, "Good balance of speed and accuracy", downloaded};
}

// Three Whisper models, none on disk. The tests below rely on the order: index 0 is the base model
// that the model step offers, and index 2 is the large turbo model that some tests mark as
// downloaded.
const std::vector<core::ModelInfoWithStatus> kCatalogue = {
    entry("ggml-base.bin", false), entry("ggml-small.bin", false, 660000000),
    entry("ggml-large-v3-turbo.bin", false, 1620000000)};

// The permission flag wins over the status. A granted microphone shows the granted controls even
// when the status says denied. Without the permission, only a denied status shows the denied
// controls; every other status, including authorized, offers the request button.
TEST(OnboardingRulesTest, MicrophoneControls) {
    using S = MicrophonePermissionStatus;
    const std::vector<std::tuple<bool, S, Mic>> cases = {
        {true, S::denied, Mic::granted},      {true, S::authorized, Mic::granted},
        {false, S::denied, Mic::denied},      {false, S::notDetermined, Mic::request},
        {false, S::authorized, Mic::request},
    };
    for (const auto& [has, status, controls] : cases)
        EXPECT_EQ(MicrophoneStep::controlsFor(has, status), controls);
}

// An on-disk model of any kind makes the step ready. A catalogue with no base file offers nothing.
// The offered model is chosen whether or not it is downloaded: with only the turbo model on disk,
// base is still the one named.
TEST(OnboardingRulesTest, ModelStepControlsAndOfferedModel) {
    // Turns a braced list into a vector, so the nested braces of a case read as one catalogue.
    auto only = [](std::vector<core::ModelInfoWithStatus> m) { return m; };
    auto turboOnDisk = kCatalogue;
    // Only the turbo model is on disk here; base stays not downloaded.
    turboOnDisk[2].is_downloaded = true;
    const std::vector<
        std::tuple<std::vector<core::ModelInfoWithStatus>, ModelControls, std::string>>
        cases = {
            {kCatalogue, ModelControls::offer, "ggml-base.bin"},
            {turboOnDisk, ModelControls::ready, "ggml-base.bin"},
            {{}, ModelControls::empty, ""},
            {only({entry("ggml-small.bin", false)}), ModelControls::empty, ""},
            {only({entry("ggml-Base.bin", false), entry("my-base-en.bin", false)}),
             ModelControls::offer, "my-base-en.bin"},
        };
    for (const auto& [models, controls, offered] : cases) {
        EXPECT_EQ(ModelDownloadStep::controlsFor(models), controls);
        const auto model = ModelDownloadStep::offeredModel(models);
        // A step with nothing to offer yields no model, compared here as the empty string.
        EXPECT_EQ(model ? model->file_name : "", offered);
    }
}

// barFraction clamps progress to 0..1 and maps NaN and infinity to 0, not 1. The percentage text
// uses the clamped value, truncated: 0.424 shows 42%, and 1.7 shows 100%.
TEST(OnboardingRulesTest, CardProgressAndSizeTexts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::tuple<double, double, QString>> cases = {
        {0.424, 0.424, "Downloading... 42%"}, {1.0, 1.0, "Downloading... 100%"},
        {1.7, 1.0, "Downloading... 100%"},    {-0.2, 0, "Downloading... 0%"},
        {nan, 0, "Downloading... 0%"},        {inf, 0, "Downloading... 0%"},
    };
    for (const auto& [progress, fraction, text] : cases) {
        EXPECT_EQ(OnboardingModelCard::barFraction(progress), fraction) << progress;
        EXPECT_EQ(OnboardingModelCard::progressText(progress), text) << progress;
    }
    // 142000000 bytes divided by 1048576 is about 135.4, shown as 135. 1048575 bytes is one byte
    // short of a mebibyte and shows 0, so the size is whole mebibytes rounded down.
    EXPECT_EQ(OnboardingModelCard::sizeLine(entry("ggml-base.bin", false)),
              QString::fromUtf8("135 MB \u2022 ggml-base.bin"));
    EXPECT_EQ(OnboardingModelCard::sizeLine(entry("x.bin", false, 1048575)),
              QString::fromUtf8("0 MB \u2022 x.bin"));
}

// Every Whisper download of these tests waits until it is stopped, or fails at once with
// `failure` (as with no network).
class StalledFiles : public WhisperModelFiles {
  public:
    // Returns the public catalogue, which tests edit and then make the view-model re-read with
    // refresh().
    std::vector<core::ModelInfoWithStatus> availableModels() override { return catalogue; }
    // Ignores the progress callback. Tests that need progress set it on the models view-model and
    // emit changed() themselves.
    void download(const std::string&, std::shared_ptr<core::DownloadProgressCallback>,
                  std::stop_token stop) override {
        // A set failure throws before any waiting, so a failed attempt never counts as stopped.
        if (!failure.empty()) throw core::CoreError::downloadFailed(failure);
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++stopped;
        throw core::CoreError::cancelled("Download cancelled");
    }
    void remove(const std::string&) override {}
    std::vector<core::ModelInfoWithStatus> catalogue = kCatalogue;
    // Atomic, because the test polls this count while the download loop that bumps it runs apart
    // from the test's event loop.
    std::atomic<int> stopped{0};
    std::string failure;
};

// Each test needs one channel to lead the others by a margin. Greenish needs green above red and
// blue by over 20, reddish needs red above both by over 60. Orangeish needs red above blue by over
// 80 and green above blue by over 20. For example (230, 140, 30) is orangeish (230 > 110, 140 >
// 50) but not reddish, since 230 is not above 140 + 60.
bool greenish(const QColor& c) { return c.green() > c.red() + 20 && c.green() > c.blue() + 20; }
bool reddish(const QColor& c) { return c.red() > c.green() + 60 && c.red() > c.blue() + 60; }
bool orangeish(const QColor& c) { return c.red() > c.blue() + 80 && c.green() > c.blue() + 20; }

class OnboardingStepsTest : public ::testing::Test {
  protected:
    // Builds the flow with a models view-model whose downloader is the shared StalledFiles.
    // Parakeet is never complete, and its download does nothing. The flow takes ownership of the
    // models view-model, and the fixture keeps a plain pointer to it for pushing state.
    void SetUp() override {
        vm = rig.make();
        ModelsViewModelDependencies deps;
        deps.makeDownloader = [f = files] { return f; };
        deps.parakeetFolder = dir.path() / "parakeet";
        deps.parakeetComplete = [](const std::filesystem::path&) { return false; };
        deps.downloadParakeet = [](bool, const std::function<void(double)>&, std::stop_token) {};
        deps.registry = &registry;
        auto models = std::make_unique<ModelsViewModel>(deps);
        // Valid only while `view` lives, since the view owns the object.
        this->models = models.get();
        view = std::make_unique<OnboardingView>(
            *vm, [this] { ++completions; }, std::move(models));
        // Larger than the 500-wide flow, so the window background shows around it.
        view->resize(600, 560);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        settle();
    }
    // Makes the flow's window the active one, as the user's click would.
    void activate() {
        view->activateWindow();
        // Keyboard focus and the default button only take effect in the active window, so focus
        // tests wait for it, up to 10 s.
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->isActiveWindow(); }, 10000));
    }
    // Runs pending events, then waits for the step fade to end, then runs events again. Grabs and
    // focus checks then see the final step, not one mid-fade or with work still queued when the
    // fade ended.
    void settle() {
        ViewModelRig::settle();
        // Past the step fade, which takes its effect off the step when it ends.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !view->stepView() || !view->stepView()->graphicsEffect(); }, 60000));
        ViewModelRig::settle();
    }
    // Shows the step, saves its picture and checks that every text and button is shown whole
    // inside the flow.
    QImage shoot(const QString& name) {
        // Settles first so the grab shows the finished step. Each visible label and button must
        // lie inside the flow and be at least its minimum size hint in both directions, which
        // catches cut-off and squeezed controls.
        settle();
        const QImage shot = saveShot(view.get(), "onboarding-" + name);
        // The flow's rectangle in view coordinates, the same space the children are mapped into
        // below.
        QWidget* flow = view->findChild<QWidget*>("onboardingFlow");
        const QRect flowRect(flow->mapTo(view.get(), QPoint()), flow->size());
        for (QWidget* w : view->stepView()->findChildren<QWidget*>()) {
            // Widgets of hidden states are skipped, so a step's unused controls do not fail the
            // check.
            if (!w->isVisibleTo(view.get())) continue;
            if (!qobject_cast<QLabel*>(w) && !qobject_cast<QPushButton*>(w)) continue;
            const QRect r(w->mapTo(view.get(), QPoint()), w->size());
            EXPECT_TRUE(flowRect.contains(r)) << name.toStdString() << ": " << texts(w);
            EXPECT_GE(w->width(), w->minimumSizeHint().width())
                << name.toStdString() << ": " << texts(w);
            EXPECT_GE(w->height(), w->minimumSizeHint().height()) << texts(w);
        }
        return shot;
    }
    // Names a widget in failure messages by its text, or by its object name for other widgets.
    static std::string texts(QWidget* w) {
        if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
        if (auto* b = qobject_cast<QPushButton*>(w)) return b->text().toStdString();
        return w->objectName().toStdString();
    }
    // The visible texts of the step, top to bottom.
    QStringList shownTexts() const {
        QStringList out;
        for (QWidget* w : view->stepView()->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(view.get())) continue;
            // Empty labels, such as icon holders, are skipped; buttons are always listed.
            if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty()) out << l->text();
            if (auto* b = qobject_cast<QPushButton*>(w)) out << b->text();
        }
        return out;
    }
    // Searches only the current step view, so it returns null once the step no longer has that
    // control. Tests use this to check that a control has gone.
    template <typename T = QPushButton>
    T* find(const char* name) const {
        return view->stepView()->findChild<T*>(name);
    }
    // The grab is in device pixels, so view coordinates are scaled by the ratio. At ratio 2, view
    // point (100, 50) reads pixel (200, 100).
    QColor colourAt(const QImage& shot, QWidget* w, QPoint offset = {}) const {
        const QPoint p = w->mapTo(view.get(), w->rect().center() + offset);
        const qreal ratio = shot.devicePixelRatio();
        return shot.pixelColor(int(p.x() * ratio), int(p.y() * ratio));
    }
    // The strongest tint among the pixels of `w` (its text is thin).
    QColor inkOf(const QImage& shot, QWidget* w) const {
        QColor best = colourAt(shot, w);
        int bestSpread = -1;
        const QPoint origin = w->mapTo(view.get(), QPoint());
        for (int y = 0; y < w->height(); ++y) {
            for (int x = 0; x < w->width(); ++x) {
                const QColor c = shot.pixelColor(origin.x() + x, origin.y() + y);
                const int spread = std::max({c.red(), c.green(), c.blue()}) -
                                   std::min({c.red(), c.green(), c.blue()});
                if (spread > bestSpread) {
                    bestSpread = spread;
                    best = c;
                }
            }
        }
        return best;
    }
    // Samples the fill 6 px inside the button's right edge on its middle row, away from the
    // centred text. It then compares the fill with the theme's highlight after readableFill. The
    // summed channel distance must stay under 30: fill (40, 100, 200) against (45, 98, 190) gives
    // 5 + 2 + 10 = 17 and passes.
    void expectAccent(const QImage& shot, QPushButton* button) {
        ASSERT_NE(button, nullptr);
        const QColor fill = colourAt(shot, button, QPoint(button->width() / 2 - 6, 0));
        // The accent, darkened as far as its text needs to read at 4.5:1.
        const QColor accent =
            ui::readableFill(view->palette().color(QPalette::Active, QPalette::Highlight),
                             view->palette().color(QPalette::Active, QPalette::HighlightedText));
        EXPECT_LT(std::abs(fill.red() - accent.red()) + std::abs(fill.green() - accent.green()) +
                      std::abs(fill.blue() - accent.blue()),
                  30)
            << button->text().toStdString() << " " << fill.name().toStdString();
    }

    // Members are destroyed in reverse order. `view`, declared after the view-model it refers to,
    // the registry and the files, goes first.
    ViewModelRig rig;
    std::unique_ptr<TranscriptionViewModel> vm;
    ::testsupport::TempDir dir;
    ModelDownloadRegistry registry;
    // Shared with the downloader factory, so changing `catalogue` or `failure` here changes what
    // the view-model sees.
    std::shared_ptr<StalledFiles> files = std::make_shared<StalledFiles>();
    ModelsViewModel* models = nullptr;
    std::unique_ptr<OnboardingView> view;
    int completions = 0;
};

// The bar runs from 0 to 4, one value per step index, for five steps.
TEST_F(OnboardingStepsTest, WelcomeAndProgressBar) {
    const QImage shot = shoot("welcome");
    EXPECT_EQ(shownTexts(),
              (QStringList{"Welcome to Parlowen",
                           "Privacy-first voice transcription.\nYour audio never leaves your "
                           "device.",
                           "Get Started"}));
    expectAccent(shot, find("getStarted"));
    EXPECT_EQ(view->progressBar()->value(), 0);
    EXPECT_EQ(view->progressBar()->maximum(), 4);
    // The flow keeps its width and at least its height whatever the window.
    auto* flow = view->findChild<QWidget*>("onboardingFlow");
    EXPECT_EQ(flow->width(), 500);
    EXPECT_GE(flow->height(), 420);
    // The window background fills the view around the flow.
    EXPECT_EQ(shot.pixelColor(3, 3), view->palette().color(QPalette::Window));

    // Steps outside the flow show the welcome step, whose button goes to step 1.
    for (int step : {-1, 5, 42}) {
        view->setCurrentStep(step);
        settle();
        EXPECT_EQ(view->stepView()->objectName(), "welcomeStep") << step;
    }
    // The current step is still 42 here, yet the button goes to step 1 rather than to the step
    // after 42.
    QTest::mouseClick(find("getStarted"), Qt::LeftButton);
    settle();
    EXPECT_EQ(view->currentStep(), 1);
    EXPECT_EQ(view->stepView()->objectName(), "microphoneStep");
}

// The rig's recorder starts with the permission granted, so step 1 first shows its granted state.
TEST_F(OnboardingStepsTest, MicrophoneStates) {
    view->setCurrentStep(1);
    QImage shot = shoot("microphone-granted");
    EXPECT_TRUE(shownTexts().contains("Permission Granted"));
    EXPECT_TRUE(greenish(inkOf(shot, find<QLabel>("grantedText"))));
    expectAccent(shot, find("continue"));

    // The recorder double then reports the denied state, which the step shows with "Open Settings"
    // and "Skip".
    rig.recorder->setPermission(false);
    shot = shoot("microphone-denied");
    const QStringList denied = shownTexts();
    EXPECT_TRUE(denied.contains(
        "Permission was denied.\nPlease enable the microphone in your sound settings."));
    EXPECT_TRUE(denied.contains("Open Settings"));
    EXPECT_TRUE(denied.contains("Skip"));
    EXPECT_TRUE(orangeish(inkOf(shot, find<QLabel>("deniedText"))))
        << inkOf(shot, find<QLabel>("deniedText")).name().toStdString();
    auto* open = find("openSettings");
    auto* skip = find("skip");
    ASSERT_TRUE(open && skip);
    // One row, centred vertically.
    EXPECT_LE(std::abs(open->mapTo(view.get(), open->rect().center()).y() -
                       skip->mapTo(view.get(), skip->rect().center()).y()),
              1);
    EXPECT_GE(skip->x() - (open->x() + open->width()), 16);
    EXPECT_EQ(view->progressBar()->value(), 1);
    // Skip leaves the microphone step for step 2 without any permission.
    QTest::mouseClick(skip, Qt::LeftButton);
    settle();
    EXPECT_EQ(view->currentStep(), 2);
}

// The request state needs a status the recorder double cannot give: the step on its own.
TEST_F(OnboardingStepsTest, MicrophoneRequestState) {
    int requests = 0, nexts = 0;
    // No permission with an authorized status is the pair that maps to the request state. Of the
    // three callbacks, the first counts requests and the last counts moves on.
    MicrophoneStep step(false, MicrophonePermissionStatus::authorized,
                        {[&] { ++requests; }, [] {}, [&] { ++nexts; }});
    step.setFixedSize(500, 400);
    step.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&step));
    saveShot(&step, "onboarding-microphone-request");
    auto* allow = step.findChild<QPushButton*>("allowMicrophone");
    ASSERT_NE(allow, nullptr);
    EXPECT_EQ(allow->text(), "Allow Microphone Access");
    EXPECT_GE(allow->width(), 180);
    // Two clicks make two requests, so the step does not hold back a repeat. Skip calls the next
    // callback once.
    QTest::mouseClick(allow, Qt::LeftButton);
    QTest::mouseClick(allow, Qt::LeftButton);
    QTest::mouseClick(step.findChild<QPushButton*>("skip"), Qt::LeftButton);
    EXPECT_EQ(std::pair(requests, nexts), std::pair(2, 1));
}

TEST_F(OnboardingStepsTest, HotkeyStepWithTheKeyCapsOfEachPreset) {
    view->setCurrentStep(2);
    EXPECT_EQ(view->progressBar()->value(), 2);
    struct Case {
        HotkeyPreset preset;
        HotkeyPreset action;  // the text action must differ from push-to-talk
        QStringList caps;
        QString hold;
    };
    const Case cases[] = {
        {HotkeyPreset::leftCmdOption,
         HotkeyPreset::leftCmdShift,
         {"Super", "Alt"},
         "Hold Left Super + Left Alt to record"},
        {HotkeyPreset::rightCmdOption,
         HotkeyPreset::leftCmdShift,
         {"Super", "Alt"},
         "Hold Right Super + Right Alt to record"},
        {HotkeyPreset::leftCtrlOption,
         HotkeyPreset::leftCmdShift,
         {"Ctrl", "Alt"},
         "Hold Left Ctrl + Left Alt to record"},
        {HotkeyPreset::leftCmdShift,
         HotkeyPreset::leftCmdOption,
         {"Super", "Shift"},
         "Hold Left Super + Left Shift to record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toRawValue(c.preset));
        // The action preset is set first, so at no moment does it equal the push-to-talk preset
        // about to be set. In the fourth case, setting leftCmdShift while the action was still
        // leftCmdShift would clash.
        rig.hotkeys->setActionPreset(c.action);
        rig.hotkeys->setPreset(c.preset);
        const QImage shot = shoot("hotkey-" + QString::fromStdString(toRawValue(c.preset)));
        ASSERT_EQ(vm->hotkeyPreset(), c.preset);
        QStringList caps;
        // Caps come in child order, which the checks below require to match left to right around
        // "+".
        QList<KeyCapView*> capViews = view->stepView()->findChildren<KeyCapView*>();
        for (auto* cap : capViews) caps << cap->text();
        EXPECT_EQ(caps, c.caps);
        EXPECT_EQ(view->stepView()->findChildren<QLabel*>("plus").size(), 1);
        EXPECT_EQ(find<QLabel>("holdText")->text(), c.hold);
        // The caps stand side by side with "+" between them, at least 44 square, drawn in the
        // control colour with the key name in the middle.
        ASSERT_EQ(capViews.size(), 2);
        auto* plus = find<QLabel>("plus");
        EXPECT_LT(capViews[0]->x(), plus->x());
        EXPECT_LT(plus->x(), capViews[1]->x());
        for (auto* cap : capViews) {
            EXPECT_GE(cap->width(), 44);
            EXPECT_GE(cap->height(), 44);
            EXPECT_GE(cap->width(), QFontMetrics(cap->font()).horizontalAdvance(cap->text()));
            // Sampled 4 px inside the cap's left edge and 16 px above its centre, clear of the key
            // name. The face must be exactly the palette's Base colour.
            const QColor face = colourAt(shot, cap, QPoint(-cap->width() / 2 + 4, -16));
            EXPECT_EQ(face, view->palette().color(QPalette::Base)) << face.name().toStdString();
        }
        EXPECT_TRUE(shownTexts().contains("Permission Granted"));
        expectAccent(shot, find("continue"));
    }

    // Without X11 input: what it takes, a second look and "Skip for Now". No settings panel
    // is offered, since none grants it.
    rig.tap->probeResult = false;
    rig.hotkeys->applicationDidActivate();
    const QImage shot = shoot("hotkey-denied");
    EXPECT_TRUE(shownTexts().contains(
        "Push-to-talk from any application needs\nan X11 session (or XWayland) with XInput 2."));
    EXPECT_FALSE(shownTexts().join(' ').contains("Accessibility"));
    EXPECT_TRUE(shownTexts().contains("Check Again"));
    expectAccent(shot, find("checkAccessibilityAgain"));
    EXPECT_GE(find("checkAccessibilityAgain")->width(), 180);
    // With the probe still failing, "Check Again" leaves the status denied and the flow on step 2.
    QTest::mouseClick(find("checkAccessibilityAgain"), Qt::LeftButton);
    settle();
    EXPECT_EQ(rig.hotkeys->accessibilityStatus(), AccessibilityPermissionStatus::denied);
    EXPECT_EQ(view->currentStep(), 2);
    // Input became available (say, under XWayland): the next look finds it.
    rig.tap->probeResult = true;
    QTest::mouseClick(find("checkAccessibilityAgain"), Qt::LeftButton);
    settle();
    EXPECT_EQ(rig.hotkeys->accessibilityStatus(), AccessibilityPermissionStatus::authorized);
    EXPECT_TRUE(shownTexts().contains("Permission Granted"));
    // Back to denied, since "skip" is a control of the denied state only.
    rig.tap->probeResult = false;
    rig.hotkeys->applicationDidActivate();
    settle();
    QTest::mouseClick(find("skip"), Qt::LeftButton);
    settle();
    EXPECT_EQ(view->currentStep(), 3);
}

// The stalled downloader keeps a started download running, so the downloading state stays on
// screen until cancelled.
TEST_F(OnboardingStepsTest, ModelStepStates) {
    view->setCurrentStep(3);
    QImage shot = shoot("model-offer");
    EXPECT_TRUE(
        shownTexts().contains("Download a transcription model to get started.\nSmaller "
                              "models are faster, larger are more accurate."));
    EXPECT_TRUE(shownTexts().contains(QString::fromUtf8("135 MB \u2022 ggml-base.bin")));
    EXPECT_TRUE(shownTexts().contains("Skip - I'll download later"));
    auto* card = find<OnboardingModelCard>("modelCard");
    ASSERT_NE(card, nullptr);
    EXPECT_LE(card->width(), 300);
    expectAccent(shot, find("downloadButton"));
    // The card is drawn on the control colour, with rounded corners.
    EXPECT_EQ(colourAt(shot, card, QPoint(0, -card->height() / 2 + 3)),
              view->palette().color(QPalette::Base));
    EXPECT_NE(colourAt(shot, card, QPoint(-card->width() / 2, -card->height() / 2)),
              view->palette().color(QPalette::Base));

    QTest::mouseClick(find("downloadButton"), Qt::LeftButton);
    settle();
    EXPECT_EQ(models->downloadingModel, "ggml-base.bin");
    // Progress is pushed straight into the view-model to fake a tick. The bar counts in
    // thousandths, so 0.424 shows as 424.
    models->downloadProgress = 0.424;
    emit models->changed();
    shot = shoot("model-downloading");
    EXPECT_TRUE(shownTexts().contains("Downloading... 42%"));
    auto* bar = find<QProgressBar>("downloadBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->value(), 424);
    auto* cancel = find("cancelDownload");
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(reddish(inkOf(shot, cancel))) << inkOf(shot, cancel).name().toStdString();

    // "Cancel" withdraws this request; nobody else waits, so the transfer stops.
    QTest::mouseClick(cancel, Qt::LeftButton);
    settle();
    EXPECT_EQ(models->downloadingModel, std::nullopt);
    EXPECT_EQ(models->downloadProgress, 0);
    EXPECT_NE(find("downloadButton"), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return files->stopped == 1; }, 10000));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !registry.isRunning("whisper:ggml-base.bin"); }, 60000));
    settle();
    EXPECT_EQ(models->error, std::nullopt) << "a cancelled download is no failure";

    // Any model on disk is ready.
    files->catalogue[2].is_downloaded = true;
    models->refresh();
    shot = shoot("model-ready");
    EXPECT_TRUE(shownTexts().contains("Model ready!"));
    EXPECT_TRUE(greenish(inkOf(shot, find<QLabel>("grantedText"))));
    expectAccent(shot, find("continue"));

    // Nothing to offer.
    files->catalogue = {entry("ggml-small.bin", false)};
    models->refresh();
    shoot("model-empty");
    EXPECT_EQ(find<QLabel>("loadingText")->text(), "Loading models...");
    EXPECT_TRUE(shownTexts().contains("Skip"));

    // With nothing to offer because a model failed to load, the failure shows instead.
    rig.activeModels->activate(TranscriptionEngineKind::parakeet, "v3");
    settle();
    ASSERT_TRUE(rig.activeModels->lastActivationFailure().has_value());
    shoot("model-activation-failed");
    EXPECT_EQ(find<QLabel>("loadingText")->text(),
              QString::fromStdString(*rig.activeModels->lastActivationFailure()));
    QTest::mouseClick(find("skip"), Qt::LeftButton);
    settle();
    EXPECT_EQ(view->currentStep(), 4);
}

// Without a downloader there is no catalogue; the step says why instead of "Loading models...".
TEST_F(OnboardingStepsTest, ModelStepNamesADownloaderThatCouldNotBeCreated) {
    // The factory throws, so there is no catalogue. The step shows "Failed to initialize model
    // downloader: " followed by the error's description.
    ModelsViewModelDependencies deps;
    deps.makeDownloader = []() -> std::shared_ptr<WhisperModelFiles> {
        throw core::CoreError::ioError("Failed to create models directory");
    };
    deps.parakeetComplete = [](const std::filesystem::path&) { return false; };
    deps.registry = &registry;
    // Replacing the flow destroys the one built in SetUp.
    view = std::make_unique<OnboardingView>(
        *vm, [] {}, std::make_unique<ModelsViewModel>(deps));
    view->resize(600, 560);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    view->setCurrentStep(3);
    shoot("model-no-downloader");
    EXPECT_EQ(find<QLabel>("loadingText")->text(),
              "Failed to initialize model downloader: QuorvaleCore.CoreError.IoError(message: "
              "\"Failed to create models directory\")");
    EXPECT_TRUE(shownTexts().contains("Skip"));
}

// Offline: the download fails. The step says so beside the card, and the last step does not
// claim that all is set while no model is on disk.
TEST_F(OnboardingStepsTest, AFailedDownloadIsShownAndNoSuccessIsClaimedWithoutAModel) {
    // With a failure set, each download throws at once, as a download without network would.
    files->failure = "HTTP request failed: Could not resolve host: huggingface.co";
    view->setCurrentStep(3);
    settle();
    // Before any attempt, the step has no error label at all.
    EXPECT_EQ(find<QLabel>("downloadError"), nullptr);
    QTest::mouseClick(find("downloadButton"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return models->error.has_value(); }, 10000));
    shoot("model-download-failed");
    auto* error = find<QLabel>("downloadError");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->isVisibleTo(view.get()));
    EXPECT_TRUE(error->text().startsWith("Download failed: "));
    EXPECT_TRUE(error->text().contains("Could not resolve host")) << error->text().toStdString();
    EXPECT_NE(find("downloadButton"), nullptr) << "the user may try again";
    // Trying again hides the old failure while the new attempt runs.
    files->failure.clear();
    QTest::mouseClick(find("downloadButton"), Qt::LeftButton);
    settle();
    EXPECT_EQ(find<QLabel>("downloadError"), nullptr);
    // Stops the stalled transfer and waits for its registry entry to end before leaving the step.
    models->cancelWhisperDownload();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !registry.isRunning("whisper:ggml-base.bin"); }, 60000));

    QTest::mouseClick(find("skip"), Qt::LeftButton);
    settle();
    ASSERT_EQ(view->currentStep(), 4);
    shoot("completion-without-model");
    const QStringList texts = shownTexts();
    // With no model on disk, the completion step is titled "One Step Left" instead of "You're All
    // Set!".
    EXPECT_FALSE(texts.contains("You're All Set!"));
    EXPECT_TRUE(texts.contains("One Step Left"));
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString& t) {
        return t.startsWith("No model is downloaded yet.");
    }));
}

// Each step shows with its main button focused as the default button, so the flow goes on by
// Return alone. A change of state moves the focus to the new main button; a progress tick
// leaves it where the user put it.
TEST_F(OnboardingStepsTest, ReturnGoesThroughTheFlowFromTheFocusedMainButton) {
    // Focus only lands on a button once the flow's window is active.
    ASSERT_NO_FATAL_FAILURE(activate());
    settle();
    const auto focusedName = [] {
        QWidget* focus = QApplication::focusWidget();
        return focus ? focus->objectName().toStdString() : std::string("nothing");
    };
    // The step's button `name` has the focus; as the default button unless `isDefault` is off.
    const auto expectFocus = [&](const char* name, bool isDefault = true) {
        auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget());
        ASSERT_NE(button, nullptr) << "focus on " << focusedName() << ", not on " << name;
        EXPECT_EQ(button->objectName().toStdString(), name);
        EXPECT_TRUE(view->stepView()->isAncestorOf(button)) << name << " of an old step";
        EXPECT_EQ(button->isDefault(), isDefault) << name;
    };
    // Sends the key to whatever has focus, as a keyboard would, then settles.
    const auto press = [&](Qt::Key key) {
        QTest::keyClick(QApplication::focusWidget(), key);
        settle();
    };

    ASSERT_NO_FATAL_FAILURE(expectFocus("getStarted"));
    press(Qt::Key_Return);
    ASSERT_EQ(view->currentStep(), 1);
    ASSERT_NO_FATAL_FAILURE(expectFocus("continue"));
    // Toggling the permission switches the state, and the focus follows to that state's main
    // button each way.
    rig.recorder->setPermission(false);
    settle();
    ASSERT_NO_FATAL_FAILURE(expectFocus("openSettings"));
    rig.recorder->setPermission(true);
    settle();
    ASSERT_NO_FATAL_FAILURE(expectFocus("continue"));
    press(Qt::Key_Return);

    ASSERT_EQ(view->currentStep(), 2);
    ASSERT_NO_FATAL_FAILURE(expectFocus("continue"));
    rig.tap->probeResult = false;
    rig.hotkeys->applicationDidActivate();
    settle();
    ASSERT_NO_FATAL_FAILURE(expectFocus("checkAccessibilityAgain"));
    // The probe succeeds before Return presses "Check Again", so that look finds input and the
    // state turns granted.
    rig.tap->probeResult = true;
    press(Qt::Key_Return);
    EXPECT_EQ(rig.hotkeys->accessibilityStatus(), AccessibilityPermissionStatus::authorized);
    ASSERT_NO_FATAL_FAILURE(expectFocus("continue"));
    press(Qt::Key_Return);

    ASSERT_EQ(view->currentStep(), 3);
    ASSERT_NO_FATAL_FAILURE(expectFocus("downloadButton"));
    // The failed attempt keeps the download button focused, so Return can retry at once.
    files->failure = "HTTP request failed: Could not resolve host: huggingface.co";
    press(Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return models->error.has_value(); }, 10000));
    settle();
    ASSERT_NE(find<QLabel>("downloadError"), nullptr);
    ASSERT_NO_FATAL_FAILURE(expectFocus("downloadButton"));
    files->failure.clear();
    press(Qt::Key_Return);
    ASSERT_EQ(models->downloadingModel, "ggml-base.bin");
    // While it runs, "Cancel" has the focus, but Return does not press it.
    ASSERT_NO_FATAL_FAILURE(expectFocus("cancelDownload", false));
    // Tab moves on from "Cancel" to "skip", away from the state's first control.
    press(Qt::Key_Tab);
    ASSERT_NO_FATAL_FAILURE(expectFocus("skip", false));
    saveShot(view.get(), "onboarding-focus-on-skip");
    // A tick in the same state leaves the focus on "skip".
    models->downloadProgress = 0.5;
    emit models->changed();
    settle();
    ASSERT_NO_FATAL_FAILURE(expectFocus("skip", false));
    // The download ends with the model on disk.
    models->cancelWhisperDownload();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !registry.isRunning("whisper:ggml-base.bin"); }, 60000));
    files->catalogue[0].is_downloaded = true;
    models->refresh();
    settle();
    ASSERT_NO_FATAL_FAILURE(expectFocus("continue"));
    press(Qt::Key_Return);

    ASSERT_EQ(view->currentStep(), 4);
    ASSERT_NO_FATAL_FAILURE(expectFocus("startUsing"));
    // Return on "startUsing" finishes the flow, calling the completion callback once.
    press(Qt::Key_Return);
    EXPECT_EQ(completions, 1);
}

// A download's progress ticks move the card's bar where it is: the focus stays on the "Cancel"
// it is on, not handed to a "Cancel" made anew at each tick, which a screen reader would
// announce again each time.
TEST_F(OnboardingStepsTest, ProgressTicksLeaveTheFocusOnItsControl) {
    ASSERT_NO_FATAL_FAILURE(activate());
    view->setCurrentStep(3);
    settle();
    QTest::mouseClick(find("downloadButton"), Qt::LeftButton);
    settle();
    ASSERT_EQ(models->downloadingModel, "ggml-base.bin");
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    ASSERT_EQ(focus->objectName(), "cancelDownload");
    // After each tick the focused widget is the same object, and the bar shows thousandths: 0.25
    // gives 250.
    for (const double fraction : {0.25, 0.5, 0.75}) {
        SCOPED_TRACE(fraction);
        models->downloadProgress = fraction;
        emit models->changed();
        settle();
        EXPECT_EQ(QApplication::focusWidget(), focus);
        auto* bar = find<QProgressBar>("downloadBar");
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->value(), std::lround(fraction * 1000));
    }
    EXPECT_EQ(find<QLabel>("downloadPercent")->text(), "Downloading... 75%");
    models->cancelWhisperDownload();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !registry.isRunning("whisper:ggml-base.bin"); }, 60000));
}

TEST_F(OnboardingStepsTest, CompletionNamesThePresetInForce) {
    // Base is on disk, so the completion step has its full title.
    files->catalogue[0].is_downloaded = true;
    models->refresh();
    view->setCurrentStep(4);
    // Set after the step is shown, so the text must follow the preset in force, not the one at
    // entry.
    rig.hotkeys->setPreset(HotkeyPreset::rightCmdOption);
    const QImage shot = shoot("completion");
    EXPECT_EQ(view->progressBar()->value(), 4);
    EXPECT_TRUE(shownTexts().contains(
        "Start transcribing by clicking Record\nor hold Right Super + Right Alt from any app."));
    EXPECT_TRUE(shownTexts().contains("You're All Set!"));
    auto* start = find("startUsing");
    expectAccent(shot, start);
    EXPECT_GE(start->width(), 180);
    QTest::mouseClick(start, Qt::LeftButton);
    settle();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(view->currentStep(), 4) << "finishing does not reset the step";
}

}  // namespace
}  // namespace parlowen
