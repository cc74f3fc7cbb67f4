/*
 * Builds the General settings page: a title over a scroll area whose form holds, in order, the
 * Keyboard Shortcut, Whisper Language, Whisper Prompts, Permissions, Updates and About sections.
 * Each control starts from the view model's current value and sends choices to the hotkey manager,
 * the view model or the prompt store. The view model's change signals then push the accepted
 * values back into the pickers and permission rows. Sections appear in the order addSection is
 * called.
 */
#include "SettingsView.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "common/SupportPaths.hpp"
#include "dictation/AudioRecorder.hpp"
#include "dictation/AudioRecording.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "prompts/NamedPromptStore.hpp"
#include "quorvale/core/library.hpp"
#include "ui/TranscriptionViewModel.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/settings/AccessibilityPermissionRow.hpp"
#include "ui/settings/ActionHotkeyPicker.hpp"
#include "ui/settings/HotkeyPresetPicker.hpp"
#include "ui/settings/LanguagePicker.hpp"
#include "ui/settings/MicrophonePermissionRow.hpp"
#include "ui/settings/NamedPromptsListView.hpp"
#include "update/Updater.hpp"

namespace parlowen {

// Joins version and build as "version (build)"; for example, "2.1" and "57" give "2.1 (57)".
QString appVersionText(const std::string& version, const std::string& build) {
    return QString::fromStdString(version) + " (" + QString::fromStdString(build) + ")";
}

SettingsView::SettingsView(TranscriptionViewModel& viewModel, platform::update::Updater* updater,
                           QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), updater_(updater) {
    // Fills with the window colour so the page is opaque wherever it is placed.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto* page = new QVBoxLayout(this);
    page->setSpacing(16);

    auto* title = new QLabel(tr("General"), this);
    title->setObjectName("title");
    ui::makeTitle(title);
    page->addWidget(title);

    scrollArea_ = new QScrollArea(this);
    scrollArea_->setObjectName("scroll");
    scrollArea_->setFocusPolicy(Qt::NoFocus);  // Tab goes on to the first control inside
    // Being resizable with no horizontal scroll bar, the form is resized to the viewport and
    // scrolls only vertically.
    scrollArea_->setWidgetResizable(true);
    scrollArea_->setFrameShape(QFrame::NoFrame);
    scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent; setWidget hands it to the scroll area, which then owns it.
    form_ = new QWidget;
    form_->setObjectName("form");
    auto* sections = new QVBoxLayout(form_);
    sections->setContentsMargins(0, 0, 4, 12);
    sections->setSpacing(16);
    scrollArea_->setWidget(form_);
    scrollArea_->viewport()->setBackgroundRole(QPalette::Window);
    page->addWidget(scrollArea_, 1);

    // The manager is dereferenced here and captured by reference in the picker lambdas below, so
    // it must be non-null and outlive this page.
    auto& hotkeys = *viewModel_.hotkeyManager();

    // Keyboard Shortcut
    auto* keyboard = addSection(tr("Keyboard Shortcut"));
    // A choice goes to the manager; the picker keeps showing the old preset until
    // hotkeyPresetChanged arrives and setCurrentPreset confirms the new one.
    hotkeyPicker_ = new HotkeyPresetPicker(
        viewModel_.hotkeyPreset(), [&hotkeys](HotkeyPreset p) { hotkeys.setPreset(p); }, keyboard);
    keyboard->layout()->addWidget(hotkeyPicker_);
    actionPicker_ = new ActionHotkeyPicker(
        viewModel_.actionHotkeyPreset(), [&hotkeys](HotkeyPreset p) { hotkeys.setActionPreset(p); },
        keyboard);
    keyboard->layout()->addWidget(actionPicker_);
    // The shortcut picker is given the action preset here and again on every
    // actionHotkeyPresetChanged, so it always holds the latest value.
    hotkeyPicker_->setActionPreset(viewModel_.actionHotkeyPreset());
    connect(&viewModel_, &TranscriptionViewModel::hotkeyPresetChanged, this,
            [this] { hotkeyPicker_->setCurrentPreset(viewModel_.hotkeyPreset()); });
    connect(&viewModel_, &TranscriptionViewModel::actionHotkeyPresetChanged, this, [this] {
        actionPicker_->setCurrentPreset(viewModel_.actionHotkeyPreset());
        hotkeyPicker_->setActionPreset(viewModel_.actionHotkeyPreset());
    });

    // Whisper Language
    auto* language = addSection(tr("Whisper Language"));
    languagePicker_ = new LanguagePicker(
        {[this] { return viewModel_.whisperLanguage(); },
         [this](const std::string& code) { viewModel_.setWhisperLanguage(code); }},
        language);
    language->layout()->addWidget(languagePicker_);
    // Connected with the picker as context, so the connection ends when the picker is destroyed.
    connect(&viewModel_, &TranscriptionViewModel::whisperLanguageChanged, languagePicker_,
            &LanguagePicker::refresh);

    // Whisper Prompts
    auto* prompts = addSection(tr("Whisper Prompts"));
    promptsList_ = new NamedPromptsListView(*viewModel_.namedPromptStore(), prompts);
    prompts->layout()->addWidget(promptsList_);

    // Permissions
    auto* permissions = addSection(tr("Permissions"));
    // Held weakly: the request lambda does not keep the recorder alive, and does nothing once the
    // recorder is gone.
    std::weak_ptr<AudioRecording> recorder = viewModel_.audioRecorder();
    microphoneRow_ = new MicrophonePermissionRow(
        viewModel_.micPermissionStatus(),
        [recorder] {
            if (auto r = recorder.lock()) r->requestPermission();
        },
        [this] {
            ui::openOrExplain(this, &AudioRecorder::openSystemSettings, ui::noSoundSettingsText());
        },
        permissions);
    permissions->layout()->addWidget(microphoneRow_);
    accessibilityRow_ = new AccessibilityPermissionRow(
        viewModel_.accessibilityStatus(), [&hotkeys] { hotkeys.applicationDidActivate(); },
        permissions);
    permissions->layout()->addWidget(accessibilityRow_);
    connect(&viewModel_, &TranscriptionViewModel::micPermissionStatusChanged, this,
            [this] { microphoneRow_->setPermissionStatus(viewModel_.micPermissionStatus()); });
    connect(&viewModel_, &TranscriptionViewModel::accessibilityStatusChanged, this, [this] {
        accessibilityRow_->setAccessibilityStatus(viewModel_.accessibilityStatus());
    });

    buildUpdates(addSection(tr("Updates")));
    buildAbout(addSection(tr("About")));
    // Spare height goes below the last section.
    sections->addStretch(1);
}

// Each section is a group box named after its translated title and appended to the form's column;
// callers fill it through its layout.
QGroupBox* SettingsView::addSection(const QString& title) {
    auto* section = new QGroupBox(title, form_);
    section->setObjectName(title);
    auto* layout = new QVBoxLayout(section);
    layout->setSpacing(10);
    // The cast relies on form_ keeping the QVBoxLayout set in the constructor.
    static_cast<QVBoxLayout*>(form_->layout())->addWidget(section);
    return section;
}

void SettingsView::buildUpdates(QGroupBox* section) {
    // Without an updater, the section holds only a secondary-styled note.
    if (!updater_) {
        auto* none = new QLabel(tr("Updater not available"), section);
        none->setObjectName("noUpdater");
        ui::makeSecondary(none);
        section->layout()->addWidget(none);
        return;
    }
    // The package manager that installed Parlowen updates it: the setting is shown, but there
    // is nothing for it to switch here.
    auto* automaticRow = new QHBoxLayout;
    auto* automatic = new QCheckBox(tr("Check for updates automatically"), section);
    automatic->setObjectName("automaticChecks");
    automatic->setChecked(updater_->automaticallyChecksForUpdates());
    automatic->setEnabled(false);
    automaticRow->addWidget(automatic);
    // The message is read with its explicit size, so it need not end in a null character.
    const auto message = platform::update::Updater::kPackageManagerMessage;
    auto* packageManager =
        new QLabel(QString::fromUtf8(message.data(), qsizetype(message.size())), section);
    packageManager->setObjectName("packageManager");
    packageManager->setWordWrap(true);
    ui::makeSecondary(packageManager);
    automaticRow->addWidget(packageManager, 1);
    static_cast<QVBoxLayout*>(section->layout())->addLayout(automaticRow);
    // The lambda captures the updater pointer itself; this stays the connection's context, so the
    // connection ends with the page.
    auto* updater = updater_;
    auto* check = new QPushButton(tr("Check for Updates Now..."), section);
    check->setObjectName("checkNow");
    connect(check, &QPushButton::clicked, this, [updater] { updater->checkForUpdates(); });
    static_cast<QVBoxLayout*>(section->layout())->addWidget(check, 0, Qt::AlignLeft);
}

void SettingsView::buildAbout(QGroupBox* section) {
    auto* rows = new QFormLayout;
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    auto* version = new QLabel(appVersionText(appVersionString(), appBuildString()), section);
    version->setObjectName("appVersion");
    version->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Made selectable so the version can be copied.
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ui::makeSecondary(version);
    rows->addRow(tr("App Version"), version);
    // The engine version is read from the quorvale core library each time the page is built.
    auto* engine = new QLabel(QString::fromStdString(quorvale::core::get_version()), section);
    engine->setObjectName("engineVersion");
    engine->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    engine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ui::makeSecondary(engine);
    rows->addRow(tr("Engine"), engine);
    static_cast<QVBoxLayout*>(section->layout())->addLayout(rows);
}

}  // namespace parlowen
