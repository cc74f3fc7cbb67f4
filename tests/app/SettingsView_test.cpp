// The General page's controls over a live view model: preset pickers that never show a
// refused choice, the language list, the version texts, the permission rows and updates.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>

#include "ViewModelTestSupport.hpp"
#include "WidgetTestApplication.hpp"
#include "common/SupportPaths.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/settings/AccessibilityPermissionRow.hpp"
#include "ui/settings/ActionHotkeyPicker.hpp"
#include "ui/settings/HotkeyPresetPicker.hpp"
#include "ui/settings/LanguagePicker.hpp"
#include "ui/settings/MicrophonePermissionRow.hpp"
#include "ui/settings/SettingsView.hpp"
#include "ui/settings/WhisperLanguage.hpp"
#include "update/Updater.hpp"

namespace parlowen {
namespace {

using testing::ViewModelRig;

// What a user's pick in the pop-up does: the index moves, then the pop-up reports it.
void pick(QComboBox* combo, int index) {
    // Setting the index first and emitting activated afterwards follows the order of a real pick,
    // so a handler reading currentIndex() on activated sees the new row; setCurrentIndex alone
    // never emits activated, so the pickers would see no user choice.
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

// Relies on the combo's rows following the HotkeyPreset enum's numeric values, so preset N is row
// N.
void pick(PresetPicker* picker, HotkeyPreset preset) {
    pick(picker->comboBox(), static_cast<int>(preset));
}

// Finds the warning label by its object name among the picker's descendants; findChild returns
// null when no such child exists.
QLabel* note(PresetPicker* picker) { return picker->findChild<QLabel*>("note"); }

class SettingsViewTest : public ::testing::Test {
  protected:
    // Widgets need an application object before any of them is made; the suite hook ensures one
    // for all tests.
    static void SetUpTestSuite() { testing::ensureWidgetApplication(); }
    void SetUp() override {
        // Each test gets a fresh view model over the rig's doubles; settle() then delivers the
        // state the view model only takes on a later turn, so the page starts from the manager's
        // presets.
        vm = rig.make();
        ViewModelRig::settle();
    }

    ViewModelRig rig;
    std::unique_ptr<TranscriptionViewModel> vm;
};

TEST_F(SettingsViewTest, PresetPickersNeverShowARefusedPresetAndWarnOfSharedCombinations) {
    // A null updater builds the page without update controls, as the last test checks.
    SettingsView page(*vm, nullptr);
    auto* ptt = page.hotkeyPicker();
    auto* action = page.actionPicker();
    // The two pickers start on different presets, so neither starts with a warning.
    ASSERT_EQ(ptt->shownPreset(), HotkeyPreset::leftCmdOption);
    ASSERT_EQ(action->shownPreset(), HotkeyPreset::leftCmdShift);
    // Row 1 is rightCmdOption, shown with Super and Alt names while the enum keeps its Cmd/Option
    // names.
    EXPECT_EQ(ptt->comboBox()->itemText(1), "Right Super + Right Alt");

    // The action onto push-to-talk's combination: refused, the pop-up back on its preset at
    // once and after the view model's turn.
    EXPECT_TRUE(note(ptt)->isHidden());
    // The refusal is checked twice: right after the pick, because the picker snaps back at once,
    // and after settle, because nothing arriving later may put the refused preset back.
    pick(action, HotkeyPreset::leftCmdOption);
    EXPECT_EQ(action->shownPreset(), HotkeyPreset::leftCmdShift);
    ViewModelRig::settle();
    // The manager never took the refused preset, and the refusal is logged as a warning.
    EXPECT_EQ(rig.hotkeys->actionPreset(), HotkeyPreset::leftCmdShift);
    EXPECT_EQ(action->shownPreset(), HotkeyPreset::leftCmdShift);
    EXPECT_TRUE(rig.log.has(LogSinkLevel::warning, "Action hotkey can't equal push-to-talk"));

    // Push-to-talk onto the action's combination: taken, with a line under the picker that
    // the action is silenced, until the two differ again.
    pick(ptt, HotkeyPreset::leftCmdShift);
    // Unlike the action, push-to-talk may take the action's combination; the action keeps its
    // preset, so both pickers now show leftCmdShift.
    ViewModelRig::settle();
    EXPECT_EQ(rig.hotkeys->currentPreset(), HotkeyPreset::leftCmdShift);
    EXPECT_EQ(ptt->shownPreset(), HotkeyPreset::leftCmdShift);
    EXPECT_EQ(action->shownPreset(), HotkeyPreset::leftCmdShift);
    // Only the push-to-talk picker carries the warning, which names the shared combination in
    // display form.
    EXPECT_FALSE(note(ptt)->isHidden());
    EXPECT_EQ(note(ptt)->text(),
              "The text action will not fire while both use Left Super + Left Shift.");
    EXPECT_TRUE(note(action)->isHidden());
    // The action may now take leftCmdOption because push-to-talk has left it; the two presets are
    // swapped and the shared combination, with its warning, is gone.
    pick(action, HotkeyPreset::leftCmdOption);  // the swap's second step
    ViewModelRig::settle();
    EXPECT_EQ(rig.hotkeys->actionPreset(), HotkeyPreset::leftCmdOption);
    EXPECT_TRUE(note(ptt)->isHidden());
    // Swapping back takes two picks with no settle between them: push-to-talk may share, and the
    // action's pick then lands on the combination push-to-talk has just freed.
    pick(ptt, HotkeyPreset::leftCmdOption);
    pick(action, HotkeyPreset::leftCmdShift);
    ViewModelRig::settle();
    ASSERT_EQ(rig.hotkeys->currentPreset(), HotkeyPreset::leftCmdOption);
    ASSERT_EQ(rig.hotkeys->actionPreset(), HotkeyPreset::leftCmdShift);

    // An accepted choice shows once the view model has it; the prompt menu's combination
    // brings the warning under the push-to-talk picker.
    pick(ptt, HotkeyPreset::rightCmdOption);
    // rightCmdOption is also the prompt menu's combination (the menu test opens the menu with
    // Right Super + Right Alt), so the choice is accepted and the note warns instead of refusing.
    ViewModelRig::settle();
    EXPECT_EQ(ptt->shownPreset(), HotkeyPreset::rightCmdOption);
    EXPECT_FALSE(note(ptt)->isHidden());
    EXPECT_EQ(note(ptt)->text(),
              "Right Super + Right Alt also opens the prompt menu: it will open each time you "
              "dictate.");
    // leftCtrlOption is used by neither push-to-talk nor the menu, so the action takes it without
    // any note.
    pick(action, HotkeyPreset::leftCtrlOption);
    ViewModelRig::settle();
    EXPECT_EQ(action->shownPreset(), HotkeyPreset::leftCtrlOption);
    EXPECT_EQ(rig.hotkeys->actionPreset(), HotkeyPreset::leftCtrlOption);
    // Back on leftCmdOption, which the action and the menu no longer use, push-to-talk shows no
    // note.
    pick(ptt, HotkeyPreset::leftCmdOption);
    ViewModelRig::settle();
    EXPECT_TRUE(note(ptt)->isHidden());
}

TEST_F(SettingsViewTest, LanguageListAndStoredCodes) {
    SettingsView page(*vm, nullptr);
    QComboBox* combo = page.languagePicker()->comboBox();
    QStringList names;
    QStringList codes;
    std::vector<int> separators;
    // QComboBox::insertSeparator marks its rows with "separator" in the accessible-description
    // role; those rows carry no code, so only their positions are kept.
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemData(i, Qt::AccessibleDescriptionRole).toString() == "separator") {
            separators.push_back(i);
            continue;
        }
        names << combo->itemText(i);
        codes << combo->itemData(i).toString();
    }
    // 98 real rows: Auto-Detect, the two languages above the second separator, and the sorted list
    // below it.
    ASSERT_EQ(names.size(), 98);
    // These are combo rows: row 0 Auto-Detect, row 1 separator, rows 2 and 3 German and English,
    // row 4 separator, and the sorted list from row 5.
    EXPECT_EQ(separators, (std::vector<int>{1, 4}));
    EXPECT_EQ(names.mid(0, 5),
              (QStringList{"Auto-Detect", "Deutsch", "English", "Afrikaans", "Albanian"}));
    // The codes are what gets stored; Auto-Detect stores "auto".
    EXPECT_EQ(codes.mid(0, 5), (QStringList{"auto", "de", "en", "af", "sq"}));
    EXPECT_EQ(names.last(), "Yoruba");
    // codes has no separator entries, so index 3 is the sorted list's first entry and Cantonese is
    // its sixteenth.
    EXPECT_EQ(codes.indexOf("yue"), 3 + 15);  // Cantonese after Burmese
    EXPECT_EQ(codes.indexOf("nn"), codes.indexOf("no") + 1);
    // Sorted by name, German and English only above the separator, codes unique.
    const auto& list = whisperLanguages();
    // Strictly increasing names also rule out two entries with the same name.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].name, list[i].name);
    // removeDuplicates returns how many entries it dropped; zero means every stored code, "auto"
    // included, occurs once.
    EXPECT_EQ(codes.removeDuplicates(), 0);

    EXPECT_EQ(combo->currentText(), "Auto-Detect");
    // findData searches Qt::UserRole by default, the role where each row keeps its code.
    pick(combo, combo->findData("de"));
    EXPECT_EQ(vm->whisperLanguage(), "de");
    // One pick reaches the view model, the processor and the stored defaults within the same call,
    // without a settle.
    EXPECT_EQ(rig.processor->get_language(), "de");
    EXPECT_EQ(rig.defaults->stringForKey(TranscriptionViewModel::whisperLanguageKey), "de");
    // A code from the sorted list is taken the same way as one from the top rows.
    pick(combo, combo->findData("haw"));
    EXPECT_EQ(vm->whisperLanguage(), "haw");
    pick(combo, combo->findData("auto"));
    EXPECT_EQ(vm->whisperLanguage(), "auto");
    // "auto" is not passed on as a language: the processor gets none and is left to detect it.
    EXPECT_EQ(rig.processor->get_language(), std::nullopt);
    // A change made elsewhere shows.
    vm->setWhisperLanguage("ja");
    EXPECT_EQ(combo->currentText(), "Japanese");
}

TEST_F(SettingsViewTest, VersionTexts) {
    // appVersionText joins the version and the build as "version (build)".
    EXPECT_EQ(appVersionText("0.1.0", "42"), "0.1.0 (42)");
    // versionValueOrDash turns both null and empty into an en dash, so a missing part shows a dash
    // rather than nothing.
    EXPECT_EQ(appVersionText("0.1.0", versionValueOrDash(nullptr)), "0.1.0 (\u2013)");
    EXPECT_EQ(appVersionText(versionValueOrDash(""), versionValueOrDash(nullptr)),
              "\u2013 (\u2013)");
    SettingsView page(*vm, nullptr);
    // The label shows what appVersionText makes of the app's own version and build strings.
    EXPECT_EQ(page.findChild<QLabel*>("appVersion")->text(),
              appVersionText(appVersionString(), appBuildString()));

    // The build part comes from the build: the number given to it, else the commit of the
    // clone it was built from.
    std::string expected = PARLOWEN_TEST_BUILD_NUMBER;
    // The build-number macro comes from the build; when it is empty, the expected build part is
    // the 12-character short commit of the source tree, read with git.
    if (expected.empty()) {
        QProcess git;
        git.start("git", {"-C", PARLOWEN_TEST_SOURCE_DIR, "rev-parse", "--short=12", "HEAD"});
        ASSERT_TRUE(git.waitForFinished());
        // A non-zero exit means git could not read the source directory as a clone; the test stops
        // there rather than compare against an empty string.
        ASSERT_EQ(git.exitCode(), 0) << "the tests are built from a clone";
        expected = git.readAllStandardOutput().trimmed().toStdString();
    }
    ASSERT_FALSE(expected.empty());
    // Only a prefix is compared, so the build string may carry more after the number or commit.
    EXPECT_EQ(appBuildString().substr(0, expected.size()), expected) << appBuildString();
    EXPECT_NE(appBuildString(), "\u2013");
    // The engine version label is compared with a fixed text.
    EXPECT_EQ(page.findChild<QLabel*>("engineVersion")->text(), "0.4.0");
}

TEST_F(SettingsViewTest, PermissionRowsInEachState) {
    // Each counter records one callback: requests and micSettings are the microphone row's two
    // actions, axSettings the accessibility row's only action.
    int requests = 0;
    int micSettings = 0;
    int axSettings = 0;
    MicrophonePermissionRow mic(
        MicrophonePermissionStatus::notDetermined, [&] { ++requests; }, [&] { ++micSettings; });
    AccessibilityPermissionRow ax(AccessibilityPermissionStatus::notDetermined,
                                  [&] { ++axSettings; });
    struct Case {
        const char* state;
        PermissionRow* row;
        std::function<void()> set;
        const char* button;  // none: "Granted"
        int* counter;
    };
    // The cases run in order on the same two rows, so each setter moves a row out of its previous
    // state and the changes between states are covered as well as the states.
    const std::vector<Case> cases{
        {"mic undetermined", &mic,
         [&] { mic.setPermissionStatus(MicrophonePermissionStatus::notDetermined); }, "Request",
         &requests},
        {"mic denied", &mic, [&] { mic.setPermissionStatus(MicrophonePermissionStatus::denied); },
         "Open Settings", &micSettings},
        {"mic granted", &mic,
         [&] { mic.setPermissionStatus(MicrophonePermissionStatus::authorized); }, nullptr,
         nullptr},
        // No settings panel grants X11 input: the row looks again instead.
        {"ax undetermined", &ax,
         [&] { ax.setAccessibilityStatus(AccessibilityPermissionStatus::notDetermined); },
         "Check Again", &axSettings},
        {"ax denied", &ax,
         [&] { ax.setAccessibilityStatus(AccessibilityPermissionStatus::denied); }, "Check Again",
         &axSettings},
        {"ax granted", &ax,
         [&] { ax.setAccessibilityStatus(AccessibilityPermissionStatus::authorized); }, nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        c.set();
        // In every state exactly one of the granted label and the button is shown.
        EXPECT_EQ(c.row->grantedLabel()->isHidden(), c.button != nullptr);
        EXPECT_EQ(c.row->button()->isHidden(), c.button == nullptr);
        if (!c.button) continue;
        EXPECT_EQ(c.row->button()->text(), c.button);
        // The click must raise only the counter of this state's callback, and by exactly one.
        const int before = *c.counter;
        c.row->button()->click();
        EXPECT_EQ(*c.counter, before + 1);
    }
    // Totals: one request and one settings call from the microphone row, and two accessibility
    // calls, one each from undetermined and denied.
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(micSettings, 1);
    EXPECT_EQ(axSettings, 2);

    // On the page, the rows follow the view model.
    SettingsView page(*vm, nullptr);
    // The rig's recorder grants the microphone, so the page's row starts on Granted.
    EXPECT_FALSE(page.microphoneRow()->grantedLabel()->isHidden());
    // Permission withdrawn in the recorder double reaches the row through the view model after a
    // settle.
    rig.recorder->setPermission(false);
    ViewModelRig::settle();
    EXPECT_EQ(page.microphoneRow()->button()->text(), "Open Settings");
    EXPECT_FALSE(page.microphoneRow()->button()->isHidden());
    // The accessibility row's button checks X11 input again.
    rig.tap->probeResult = false;
    // The manager probes again when the application is activated, so a false probe turns the row
    // to its Check Again button.
    rig.hotkeys->applicationDidActivate();
    ViewModelRig::settle();
    ASSERT_EQ(page.accessibilityRow()->button()->text(), "Check Again");
    rig.tap->probeResult = true;
    // The click makes the manager probe again; with the probe now true the status becomes
    // authorized and the row shows Granted.
    page.accessibilityRow()->button()->click();
    ViewModelRig::settle();
    EXPECT_EQ(rig.hotkeys->accessibilityStatus(), AccessibilityPermissionStatus::authorized);
    EXPECT_FALSE(page.accessibilityRow()->grantedLabel()->isHidden());
}

TEST_F(SettingsViewTest, UpdatesWithAndWithoutUpdater) {
    {
        // Without an updater the page shows only the noUpdater label and neither update control.
        SettingsView page(*vm, nullptr);
        auto* none = page.findChild<QLabel*>("noUpdater");
        ASSERT_NE(none, nullptr);
        EXPECT_EQ(none->text(), "Updater not available");
        EXPECT_EQ(page.findChild<QCheckBox*>("automaticChecks"), nullptr);
        EXPECT_EQ(page.findChild<QPushButton*>("checkNow"), nullptr);
    }
    int presented = 0;
    // The updater keeps its setting in the rig's defaults; the callback counts each time the
    // updater presents something.
    platform::update::Updater updater(rig.defaults,
                                      [&](const std::string&, const std::string&) { ++presented; });
    SettingsView page(*vm, &updater);
    EXPECT_EQ(page.findChild<QLabel*>("noUpdater"), nullptr);
    auto* automatic = page.findChild<QCheckBox*>("automaticChecks");
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(automatic->text(), "Check for updates automatically");
    // The box reflects the updater's setting, which is on here.
    EXPECT_TRUE(automatic->isChecked());
    // The package manager updates Parlowen: the setting is shown, disabled, with the line that
    // says so beside it.
    EXPECT_FALSE(automatic->isEnabled());
    // Qt ignores clicks on a disabled check box, so the updater's setting stays on.
    automatic->click();
    EXPECT_TRUE(updater.automaticallyChecksForUpdates());
    auto* packageManager = page.findChild<QLabel*>("packageManager");
    ASSERT_NE(packageManager, nullptr);
    EXPECT_EQ(packageManager->text(), "Parlowen is updated through your system's package manager.");
    auto* check = page.findChild<QPushButton*>("checkNow");
    EXPECT_EQ(check->text(), "Check for Updates Now...");
    // The Check Now button still works while the automatic setting is locked, and one click
    // presents once.
    check->click();
    EXPECT_EQ(presented, 1);
}

}  // namespace
}  // namespace parlowen
