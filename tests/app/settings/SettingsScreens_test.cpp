// Screenshots of the General page and of the prompt editor with an active and a plain card,
// on a real X server. Each is saved as a PNG and checked for its texts and colours.
#include <gtest/gtest.h>

#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "ContrastSupport.hpp"
#include "ScreenshotSupport.hpp"
#include "ViewModelTestSupport.hpp"
#include "ui/ContentView.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/settings/HotkeyPresetPicker.hpp"
#include "ui/settings/NamedPromptRow.hpp"
#include "ui/settings/NamedPromptsListView.hpp"
#include "ui/settings/SettingsView.hpp"
#include "ui/settings/UpdaterKey.hpp"
#include "update/Updater.hpp"

namespace parlowen {
namespace {

using testing::ViewModelRig;

using testing::saveShot;

QColor pixel(const QImage& shot, QWidget* root, QWidget* child, QPoint at) {
    const QPoint p = child->mapTo(root, at);
    const qreal ratio = shot.devicePixelRatio();
    return shot.pixelColor(int(p.x() * ratio), int(p.y() * ratio));
}

bool greenish(const QColor& c) { return c.green() > c.red() + 40 && c.green() > c.blue() + 40; }

class SettingsScreensTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vm = rig.make();
        ViewModelRig::settle();
    }
    void show(QWidget* widget, QSize size) {
        widget->resize(size);
        widget->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
        ViewModelRig::settle();
    }

    ViewModelRig rig;
    std::unique_ptr<TranscriptionViewModel> vm;
};

TEST_F(SettingsScreensTest, GeneralPageInTheWindow) {
    platform::update::Updater updater(rig.defaults, [](const std::string&, const std::string&) {});
    ContentView view(*vm, *rig.activeModels);
    setEnvironmentUpdater(&view, &updater);
    view.setSelectedItem(NavigationItem::general);
    auto* page = qobject_cast<SettingsView*>(view.currentPage());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->objectName(), "General");
    show(&view, {900, 700});
    QImage shot = saveShot(&view, "settings-top");

    EXPECT_EQ(page->findChild<QLabel*>("title")->text(), "General");
    QStringList sections;
    for (auto* box : page->findChildren<QGroupBox*>()) sections << box->title();
    EXPECT_EQ(sections, (QStringList{"Keyboard Shortcut", "Whisper Language", "Whisper Prompts",
                                     "Permissions", "Updates", "About"}));
    // The environment's updater reached the page.
    EXPECT_NE(page->findChild<QWidget*>("automaticChecks"), nullptr);
    // Nothing is cut off sideways: the form fits the page and every control has its width.
    auto* scroll = page->scrollArea();
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    for (auto* label : page->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(page) || label->wordWrap() || label->text().isEmpty()) continue;
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
    }
    // The active prompt's card has its green marker.
    auto* list = page->promptsList();
    auto* marker = list->rows()[0]->marker();
    EXPECT_TRUE(greenish(pixel(shot, &view, marker, marker->rect().center())))
        << pixel(shot, &view, marker, marker->rect().center()).name().toStdString();

    // Further down: permissions, updates and the versions.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    ViewModelRig::settle();
    shot = saveShot(&view, "settings-bottom");
    auto* granted = page->findChild<QLabel*>("grantedText");
    EXPECT_EQ(granted->text(), "Granted");
    EXPECT_TRUE(granted->isVisible());
    EXPECT_EQ(page->findChild<QLabel*>("engineVersion")->text(), "0.4.0");
    auto* packageManager = page->findChild<QLabel*>("packageManager");
    EXPECT_TRUE(packageManager->isVisible());
    EXPECT_GE(packageManager->height(), packageManager->heightForWidth(packageManager->width()));

    // The prompt menu's combination for push-to-talk: the warning shows under the picker.
    scroll->verticalScrollBar()->setValue(0);
    rig.hotkeys->setPreset(HotkeyPreset::rightCmdOption);
    ViewModelRig::settle();
    shot = saveShot(&view, "settings-menu-combination");
    auto* note = page->hotkeyPicker()->findChild<QLabel*>("note");
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(note->text().startsWith("Right Super + Right Alt also opens the prompt menu"));
    EXPECT_GE(note->height(), note->heightForWidth(note->width()));

    // Push-to-talk on the text action's combination: the line that the action stays silent.
    rig.hotkeys->setPreset(HotkeyPreset::leftCmdShift);
    ViewModelRig::settle();
    shot = saveShot(&view, "settings-action-combination");
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(),
              "The text action will not fire while both use Left Super + Left Shift.");
    EXPECT_GE(note->height(), note->heightForWidth(note->width()));
    EXPECT_GE(note->width(), note->sizeHint().width());
    // Small text: 4.5:1 against what lies behind it.
    const QRect noteArea(note->mapTo(&view, QPoint()), note->size());
    const QColor behind = shot.pixelColor(noteArea.right() - 1, noteArea.top() + 1);
    const QColor ink = testing::inkIn(shot, noteArea, behind);
    EXPECT_GE(testing::contrastRatio(ink, behind), 4.5) << ink.name().toStdString();
}

TEST_F(SettingsScreensTest, PromptEditorWithActiveAndPlainCards) {
    auto& store = *rig.prompts;
    store.updatePrompt(store.prompts()[0].id, "Default", "Meeting notes about the release.");
    store.addPrompt("Git", "");
    NamedPromptsListView list(store);
    list.setAutoFillBackground(true);
    show(&list, {560, 420});
    const QImage shot = saveShot(&list, "prompt-editor");
    ASSERT_EQ(list.rows().size(), 2u);
    auto* active = list.rows()[0];
    auto* plain = list.rows()[1];

    EXPECT_EQ(active->nameField()->text(), "Default");
    EXPECT_EQ(active->counter()->text(), "32 / 900");
    EXPECT_EQ(active->marker()->toolTip(), "Active prompt");
    EXPECT_EQ(plain->marker()->toolTip(), "Set as active");
    EXPECT_EQ(plain->deleteButton()->toolTip(), "Delete prompt");
    EXPECT_TRUE(plain->editor()->placeholderText().startsWith("e.g. This discussion covers"));
    EXPECT_EQ(list.addButton()->text(), "Add Prompt");
    EXPECT_EQ(list.findChild<QLabel*>("help")->text(),
              "Write natural sentences with key terms. Whisper treats these as prior context. "
              "Switch prompts with Right Super + Right Alt.");

    // Markers: green disc on the active card, none on the plain one.
    const auto centre = [](QWidget* w) { return w->rect().center(); };
    EXPECT_TRUE(greenish(pixel(shot, &list, active->marker(), centre(active->marker()))));
    EXPECT_FALSE(greenish(pixel(shot, &list, plain->marker(), centre(plain->marker()))));
    // The active card's border is tinted green, the plain card's is not.
    const QColor activeBorder = pixel(shot, &list, active, QPoint(active->width() / 2, 0));
    const QColor plainBorder = pixel(shot, &list, plain, QPoint(plain->width() / 2, 0));
    EXPECT_GT(activeBorder.green() - activeBorder.red(), plainBorder.green() - plainBorder.red())
        << activeBorder.name().toStdString() << " " << plainBorder.name().toStdString();
    // The placeholder is drawn in the empty editor (darker pixels than the base colour).
    auto* editor = plain->editor();
    const QColor base = editor->palette().color(QPalette::Base);
    bool inked = false;
    for (int x = 10; x < editor->width() / 2 && !inked; ++x)
        for (int y = 6; y < 24 && !inked; ++y)
            inked = pixel(shot, &list, editor, QPoint(x, y)).lightness() < base.lightness() - 60;
    EXPECT_TRUE(inked);
    // Over the limit, the counter turns red (darkened as far as small text needs).
    active->editor()->setPlainText(QString(901, QChar('a')));
    ViewModelRig::settle();
    const QImage over = saveShot(&list, "prompt-editor-over-limit");
    auto* counter = active->counter();
    bool red = false;
    for (int x = 0; x < counter->width() && !red; ++x)
        for (int y = 0; y < counter->height() && !red; ++y) {
            const QColor c = pixel(over, &list, counter, QPoint(x, y));
            red = c.red() > 140 && c.red() > 2 * std::max(c.green(), c.blue());
        }
    EXPECT_TRUE(red) << counter->palette().color(QPalette::WindowText).name().toStdString();
}

}  // namespace
}  // namespace parlowen
