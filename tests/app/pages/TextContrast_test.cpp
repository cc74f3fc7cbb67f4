// Every coloured text that is not large (green, orange and red words, texts on coloured fills,
// the selected sidebar row, the prompt menu's rows), shown in its own widget on a real X server
// under the default light palette and under a dark one, and measured in the screenshot: the
// text's ink against the colour it is drawn on reads at 4.5:1.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <QRegularExpression>

#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include "ContrastSupport.hpp"
#include "ScreenshotSupport.hpp"
#include "ViewModelTestSupport.hpp"
#include "ui/ContentView.hpp"
#include "ui/onboarding/MicrophoneStep.hpp"
#include "ui/onboarding/ModelDownloadStep.hpp"
#include "ui/onboarding/OnboardingModelCard.hpp"
#include "ui/overlays/MenuExpandedView.hpp"
#include "ui/pages/DebugLogView.hpp"
#include "ui/pages/ManagedModelRow.hpp"
#include "ui/pages/ModelsViewModel.hpp"
#include "ui/pages/TranscriptionView.hpp"
#include "ui/settings/HotkeyPresetPicker.hpp"
#include "ui/settings/MicrophonePermissionRow.hpp"
#include "ui/settings/NamedPromptRow.hpp"

namespace parlowen {
namespace {

using testing::darkPalette;
using testing::ViewModelRig;

// What a case puts on screen: the window, where the text is in it, and the button to show as
// hovered, when the case is about the hovered look.
struct Scene {
    std::unique_ptr<QWidget> window;
    std::function<QRect()> area;
    QWidget* hover = nullptr;
};

// A plain window in the palette's window colour, as the pages and the onboarding sit on.
std::unique_ptr<QWidget> host(QWidget* content, QSize size) {
    auto window = std::make_unique<QWidget>();
    window->setAutoFillBackground(true);
    window->setBackgroundRole(QPalette::Window);
    auto* layout = new QVBoxLayout(window.get());
    content->setParent(window.get());
    layout->addWidget(content);
    window->resize(size);
    return window;
}

// The rectangle of `child` in `window`'s coordinates, less `inset` on every side (the border
// of a button).
std::function<QRect()> areaOf(QWidget* window, QWidget* child, int inset = 0) {
    return [=] {
        return QRect(child->mapTo(window, QPoint(0, 0)), child->size())
            .adjusted(inset, inset, -inset, -inset);
    };
}

// The border of a button, left out of the area of its text.
constexpr int kButtonBorder = 3;

// `window` with the text in `target` (less `inset` on every side), and `target` hovered when
// asked. Without `target` the scene has no area: the case fails with "no such text".
Scene sceneOf(std::unique_ptr<QWidget> window, QWidget* target, int inset = 0,
              bool hovered = false) {
    Scene scene{std::move(window), {}, nullptr};
    if (target == nullptr) return scene;
    scene.area = areaOf(scene.window.get(), target, inset);
    if (hovered) scene.hover = target;
    return scene;
}

Scene buttonOf(std::unique_ptr<QWidget> window, QWidget* button, bool hovered) {
    return sceneOf(std::move(window), button, kButtonBorder, hovered);
}

quorvale::core::ModelInfoWithStatus catalogueEntry(bool downloaded) {
    return {"ggml-base.bin", "", 142000000, "Good balance of speed and accuracy", downloaded};
}

ManagedModel whisperBase(bool downloaded, bool recommended = false) {
    return {TranscriptionEngineKind::whisper,
            "ggml-base.bin",
            "Base",
            "Quick and light.",
            "135 MB · Fast",
            downloaded,
            recommended};
}

// One model card in the state given, on the window.
Scene modelCard(bool downloaded, bool active, const char* child, bool hovered) {
    auto* row = new ManagedModelRow;
    row->setState(whisperBase(downloaded, true), active, false, 0, false);
    auto window = host(row, {600, 140});
    QWidget* target = row->findChild<QWidget*>(child);
    const bool button = qobject_cast<QPushButton*>(target) != nullptr;
    return sceneOf(std::move(window), target, button ? kButtonBorder : 0, hovered);
}

// A dictation view model with a model loaded and the hotkey listening.
struct Fixture {
    ViewModelRig rig;
    std::unique_ptr<TranscriptionViewModel> vm;
    std::vector<std::unique_ptr<QObject>> keep;
    Fixture() {
        rig.models->setLoaded(true, "ggml-base.bin");
        vm = rig.make();
        rig.hotkeys->startListening();
        ViewModelRig::settle();
    }
};

struct TextCase {
    const char* name;
    std::function<Scene(Fixture&)> make;
};

Scene onboardingText(QWidget* step, const char* child) {
    auto window = host(step, {520, 460});
    return sceneOf(std::move(window), step->findChild<QWidget*>(child));
}

// The hotkey's "Active" on the blue card of the Transcribe page. The card and the word show
// together only in passing (while the permission is looked at again): both are shown here.
Scene hotkeyActive(Fixture& f) {
    auto* page = new TranscriptionView(*f.vm, *f.rig.activeModels);
    auto window = host(page, {640, 620});
    page->findChild<QWidget*>("accessibilitySection")->setVisible(true);
    QWidget* label = page->findChild<QWidget*>("activeLabel");
    label->setVisible(true);
    return sceneOf(std::move(window), label);
}

// The name of the model that loads, on the Transcribe page's blue card.
Scene modelLoading(Fixture& f) {
    f.rig.models->setLoaded(false, std::nullopt);
    f.rig.models->setLoading("ggml-large-v3-turbo.bin");
    auto* page = new TranscriptionView(*f.vm, *f.rig.activeModels);
    auto window = host(page, {640, 620});
    ViewModelRig::settle();
    return sceneOf(std::move(window), page->findChild<QWidget*>("modelLoadingTitle"));
}

Scene stopButton(Fixture& f, bool hovered) {
    auto* page = new TranscriptionView(*f.vm, *f.rig.activeModels);
    auto window = host(page, {640, 620});
    page->findChild<QPushButton*>("startButton")->click();
    (void)QTest::qWaitFor([&] { return f.vm->isRecording(); }, 10000);
    return buttonOf(std::move(window), page->findChild<QWidget*>("stopButton"), hovered);
}

Scene menuRow(bool highlighted) {
    auto* state = new MenuOverlayState;
    state->setItems({"Default", "Mail", "German"});
    state->setActiveIndex(1);
    state->setSelectedIndex(0);
    auto* view = new MenuExpandedView(state);
    state->setParent(view);
    auto window = host(view, {240, 140});
    QWidget* w = window.get();
    const int row = highlighted ? 0 : 1;
    return {std::move(window),
            [w, view, row] { return view->textRect(row).translated(view->mapTo(w, QPoint())); },
            nullptr};
}

const std::vector<TextCase>& cases() {
    static const std::vector<TextCase> all = {
        {"onboarding microphone: Permission Granted",
         [](Fixture&) {
             return onboardingText(
                 new MicrophoneStep(true, MicrophonePermissionStatus::authorized, {}),
                 "grantedText");
         }},
        {"onboarding microphone: denied, in orange",
         [](Fixture&) {
             return onboardingText(
                 new MicrophoneStep(false, MicrophonePermissionStatus::denied, {}), "deniedText");
         }},
        {"onboarding model: Model ready!",
         [](Fixture& f) {
             auto models = std::make_unique<ModelsViewModel>();
             models->models = {catalogueEntry(true)};
             auto* step = new ModelDownloadStep(*models, {}, std::nullopt);
             f.keep.push_back(std::move(models));
             return onboardingText(step, "grantedText");
         }},
        {"onboarding: Continue, hovered",
         [](Fixture&) {
             auto* step = new MicrophoneStep(true, MicrophonePermissionStatus::authorized, {});
             auto window = host(step, {520, 460});
             return buttonOf(std::move(window), step->findChild<QWidget*>("continue"), true);
         }},
        {"onboarding model card: Cancel",
         [](Fixture&) {
             auto* card = new OnboardingModelCard(catalogueEntry(false), true, 0.4, {}, {});
             auto window = host(card, {520, 200});
             return buttonOf(std::move(window), card->findChild<QWidget*>("cancelDownload"), false);
         }},
        {"sidebar: the selected row",
         [](Fixture& f) {
             auto* content = new ContentView(*f.vm, *f.rig.activeModels, NavigationItem::history);
             auto window = host(content, {800, 600});
             auto* sidebar = content->findChild<QTreeWidget*>("sidebar");
             QWidget* w = window.get();
             return Scene{std::move(window),
                          [w, sidebar] {
                              const QRect row = sidebar->visualItemRect(sidebar->currentItem());
                              return QRect(sidebar->viewport()->mapTo(w, row.topLeft()), row.size())
                                  .adjusted(2, 2, -2, -2);
                          },
                          nullptr};
         }},
        {"transcribe: Stop & Transcribe", [](Fixture& f) { return stopButton(f, false); }},
        {"transcribe: Stop & Transcribe, hovered", [](Fixture& f) { return stopButton(f, true); }},
        {"transcribe: the hotkey's Active", [](Fixture& f) { return hotkeyActive(f); }},
        {"transcribe: the model that loads", [](Fixture& f) { return modelLoading(f); }},
        {"models: Active", [](Fixture&) { return modelCard(true, true, "activeLabel", false); }},
        {"models: Recommended",
         [](Fixture&) { return modelCard(true, true, "recommendedBadge", false); }},
        {"models: Activate, hovered",
         [](Fixture&) { return modelCard(true, false, "activateButton", true); }},
        {"models: Download, hovered",
         [](Fixture&) { return modelCard(false, false, "downloadButton", true); }},
        {"settings: the hotkey's note, in orange",
         [](Fixture&) {
             auto* picker = new HotkeyPresetPicker(HotkeyPreset::rightCmdOption, {});
             return onboardingText(picker, "note");
         }},
        {"settings: a prompt over the limit, its counter in red",
         [](Fixture&) {
             auto* row =
                 new NamedPromptRow(NamedPrompt{QUuid::createUuid(), "Mail", ""}, true, true, {});
             row->editor()->setPlainText(QString(901, QChar('a')));
             return sceneOf(host(row, {560, 300}), row->counter());
         }},
        {"settings: microphone Granted",
         [](Fixture&) {
             return onboardingText(
                 new MicrophonePermissionRow(MicrophonePermissionStatus::authorized, {}, {}),
                 "grantedText");
         }},
        {"debug log: Clear, in red",
         [](Fixture&) {
             auto* page = new DebugLogView;
             auto window = host(page, {700, 400});
             return buttonOf(std::move(window), page->findChild<QWidget*>("clearButton"), false);
         }},
        {"prompt menu: the highlighted row", [](Fixture&) { return menuRow(true); }},
        {"prompt menu: another row", [](Fixture&) { return menuRow(false); }},
    };
    return all;
}

class TextContrastTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        saved_ = QApplication::palette();
        QApplication::setPalette(std::string_view(GetParam()) == "dark"
                                     ? darkPalette()
                                     : QApplication::style()->standardPalette());
    }
    void TearDown() override { QApplication::setPalette(saved_); }

  private:
    QPalette saved_;
};

TEST_P(TextContrastTest, EveryColouredTextReadsAtFourAndAHalfToOne) {
    std::ostringstream figures;
    for (const TextCase& c : cases()) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        Scene scene = c.make(fixture);
        ASSERT_TRUE(scene.area) << "no such text";
        // The pointer away from every window, so that a hover below starts with a move.
        const QRect screen = QApplication::primaryScreen()->geometry();
        QCursor::setPos(screen.bottomRight() - QPoint(2, 2));
        scene.window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(scene.window.get()));
        ViewModelRig::settle();
        if (scene.hover) {
            // The pointer itself over the button: the hovered fill is the one it draws then.
            QCursor::setPos(scene.hover->mapToGlobal(scene.hover->rect().center()));
            ASSERT_TRUE(QTest::qWaitFor([&] { return scene.hover->underMouse(); }, 10000));
            ViewModelRig::settle();
        }
        const QRect area = scene.area();
        ASSERT_FALSE(area.isEmpty());
        const QImage shot = testing::saveShot(
            scene.window.get(),
            QString("contrast-%1-%2")
                .arg(GetParam(), QString(c.name).replace(QRegularExpression("[^A-Za-z]+"), "-")));
        const QColor background = testing::backgroundOf(shot, area);
        const QColor ink = testing::inkIn(shot, area, background);
        const double ratio = testing::contrastRatio(ink, background);
        figures << c.name << ": " << ink.name().toStdString() << " on "
                << background.name().toStdString() << " " << ratio << "\n";
        EXPECT_GE(ratio, 4.5) << ink.name().toStdString() << " on "
                              << background.name().toStdString();
    }
    std::cout << figures.str();
}

INSTANTIATE_TEST_SUITE_P(Palettes, TextContrastTest, ::testing::Values("light", "dark"));

}  // namespace
}  // namespace parlowen
