#pragma once
// The "General" page: the two hotkeys, the recognition language, the named prompts, the
// permissions, updates and the versions, in one scrolling form. It keeps nothing itself:
// each control shows and changes the value of the object that owns it.
#include <QWidget>

#include <string>

namespace platform::update {
class Updater;
}

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace parlowen {

class AccessibilityPermissionRow;
class ActionHotkeyPicker;
class HotkeyPresetPicker;
class LanguagePicker;
class MicrophonePermissionRow;
class NamedPromptsListView;
class TranscriptionViewModel;

// The "App Version" value: the version and the build in parentheses.
QString appVersionText(const std::string& version, const std::string& build);

class SettingsView : public QWidget {
    Q_OBJECT

  public:
    // updater: none shows "Updater not available".
    SettingsView(TranscriptionViewModel& viewModel, platform::update::Updater* updater,
                 QWidget* parent = nullptr);

    HotkeyPresetPicker* hotkeyPicker() const { return hotkeyPicker_; }
    ActionHotkeyPicker* actionPicker() const { return actionPicker_; }
    LanguagePicker* languagePicker() const { return languagePicker_; }
    NamedPromptsListView* promptsList() const { return promptsList_; }
    MicrophonePermissionRow* microphoneRow() const { return microphoneRow_; }
    AccessibilityPermissionRow* accessibilityRow() const { return accessibilityRow_; }
    QScrollArea* scrollArea() const { return scrollArea_; }

  private:
    QGroupBox* addSection(const QString& title);
    void buildUpdates(QGroupBox* section);
    void buildAbout(QGroupBox* section);

    TranscriptionViewModel& viewModel_;
    platform::update::Updater* updater_;
    QScrollArea* scrollArea_ = nullptr;
    QWidget* form_ = nullptr;
    HotkeyPresetPicker* hotkeyPicker_ = nullptr;
    ActionHotkeyPicker* actionPicker_ = nullptr;
    LanguagePicker* languagePicker_ = nullptr;
    NamedPromptsListView* promptsList_ = nullptr;
    MicrophonePermissionRow* microphoneRow_ = nullptr;
    AccessibilityPermissionRow* accessibilityRow_ = nullptr;
};

}  // namespace parlowen
