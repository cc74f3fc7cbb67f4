/*
 * Builds the hotkey onboarding step. It shows a row of key caps for the chosen preset, joined by
 * "+" labels, and under them a smaller secondary line that names the combination in words. The
 * controls below depend on the permission status. When access is authorized, the step shows a
 * granted label and a Continue button. Otherwise it shows a Check Again main button and a Skip for
 * Now button, which calls the same onNext as Continue.
 */
#include "AccessibilityStep.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "ui/ViewStyle.hpp"
#include "ui/onboarding/KeyCapView.hpp"

namespace parlowen {

namespace {

const QColor kPurple{175, 82, 222};

// The header the base class draws: the keyboard symbol, tinted with the purple above, the title,
// and the note on what the global hotkey needs.
OnboardingStepContent content() {
    return {"keyboard",
            64,
            kPurple,
            QObject::tr("Global Hotkey"),
            OnboardingStepContent::TitleStyle::titleSemibold,
            QObject::tr("Push-to-talk from any application needs\nan X11 session (or XWayland) "
                        "with XInput 2.")};
}

}  // namespace

// Both Cmd-Option presets give the same two caps. A preset not listed in the switch falls through
// to an empty list, and the constructor then adds no caps and no "+".
QStringList AccessibilityStep::keySymbols(HotkeyPreset preset) {
    // The names printed on a PC keyboard's keys: it has no Command or Option key.
    switch (preset) {
        case HotkeyPreset::leftCmdOption:
        case HotkeyPreset::rightCmdOption:
            return {"Super", "Alt"};
        case HotkeyPreset::leftCtrlOption:
            return {"Ctrl", "Alt"};
        case HotkeyPreset::leftCmdShift:
            return {"Super", "Shift"};
    }
    return {};
}

AccessibilityStep::AccessibilityStep(AccessibilityPermissionStatus accessibilityStatus,
                                     HotkeyPreset hotkeyPreset, std::function<void()> onCheckAgain,
                                     std::function<void()> onNext, QWidget* parent)
    : OnboardingStep(content(), parent) {
    setObjectName("accessibilityStep");

    auto* caps = new QWidget(this);
    caps->setObjectName("keyCaps");
    auto* row = new QHBoxLayout(caps);
    row->setContentsMargins(0, 0, 0, 0);
    const QStringList symbols = keySymbols(hotkeyPreset);
    // A "+" goes before every cap except the first, so two symbols lay out as cap, +, cap.
    for (int i = 0; i < symbols.size(); ++i) {
        if (i > 0) {
            auto* plus = new QLabel("+", caps);
            plus->setObjectName("plus");
            ui::makeSecondary(plus);
            onboarding::applyTextStyle(plus, onboarding::kTitle2);
            // Level with the caps, not with their shadow.
            plus->setContentsMargins(0, 0, 0, 3);
            row->addWidget(plus);
        }
        row->addWidget(new KeyCapView(symbols[i], caps));
    }
    addRow(caps);

    auto* hold = new QLabel(
        tr("Hold %1 to record").arg(QString::fromStdString(spelledOutName(hotkeyPreset))), this);
    hold->setObjectName("holdText");
    ui::makeSecondary(hold, true);
    addRow(hold);

    // Only the authorized status leads to Continue; any other status gets Check Again and Skip.
    // onNext is moved into one button in each branch, and since the branches are exclusive it is
    // moved only once.
    if (accessibilityStatus == AccessibilityPermissionStatus::authorized) {
        addControl(grantedLabel(tr("Permission Granted")));
        auto* next = primaryButton(tr("Continue"), 120, std::move(onNext));
        next->setObjectName("continue");
        addControl(next);
        setMainButton(next);
    } else {
        // No settings panel grants X11 input: the step can only look again.
        auto* check = primaryButton(tr("Check Again"), 180, std::move(onCheckAgain));
        check->setObjectName("checkAccessibilityAgain");
        addControl(check);
        setMainButton(check);
        auto* skip = plainButton(tr("Skip for Now"), std::move(onNext));
        skip->setObjectName("skip");
        addControl(skip);
    }
}

}  // namespace parlowen
