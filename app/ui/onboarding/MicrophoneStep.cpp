/*
 * Builds the onboarding's microphone step: a fixed symbol, title and description from content(),
 * then one of three sets of controls chosen by controlsFor from the permission flag and status.
 * Each set adds its widgets through OnboardingStep::addControl in order, so they stack below the
 * description, and names one button as the main button. The callbacks in Actions go into the
 * buttons, and an empty callback leaves its button doing nothing. The inputs are read once, at
 * construction.
 */
#include "MicrophoneStep.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "ui/ViewStyle.hpp"

namespace parlowen {

namespace {

// The step's fixed header, in OnboardingStepContent's field order: symbol name, size 64, colour,
// title, title style, description; descriptionTitle3 keeps its default of false.
OnboardingStepContent content() {
    return {
        "mic.fill",
        64,
        ui::kBlue,
        QObject::tr("Microphone Access"),
        OnboardingStepContent::TitleStyle::titleSemibold,
        QObject::tr("Parlowen demands microphone access\nto record your voice for transcription.")};
}

}  // namespace

MicrophoneStep::Controls MicrophoneStep::controlsFor(bool hasPermission,
                                                     MicrophonePermissionStatus status) {
    // The Boolean is checked first, so hasPermission true gives granted even when the status says
    // denied.
    if (hasPermission) return Controls::granted;
    if (status == MicrophonePermissionStatus::denied) return Controls::denied;
    // With no permission, every status other than denied falls through to the request controls.
    return Controls::request;
}

MicrophoneStep::MicrophoneStep(bool hasPermission, MicrophonePermissionStatus permissionStatus,
                               Actions actions, QWidget* parent)
    : OnboardingStep(content(), parent) {
    setObjectName("microphoneStep");
    switch (controlsFor(hasPermission, permissionStatus)) {
        case Controls::granted: {
            addControl(grantedLabel(tr("Permission Granted")));
            // Continue takes onNext, and its label is at least 120 wide.
            auto* next = primaryButton(tr("Continue"), 120, std::move(actions.onNext));
            next->setObjectName("continue");
            addControl(next);
            setMainButton(next);
            break;
        }
        case Controls::denied: {
            // There is no per-application switch here: the microphone is usable once the
            // desktop's sound settings offer an input that opens.
            auto* text = new QLabel(
                tr("Permission was denied.\nPlease enable the microphone in your sound settings."),
                this);
            text->setObjectName("deniedText");
            text->setAlignment(Qt::AlignCenter);
            onboarding::applyTextStyle(text, onboarding::kCallout);
            QPalette palette = text->palette();
            // QLabel draws its text in WindowText, so this role carries the orange, adjusted by
            // readableTextColor so it can be read against this label.
            palette.setColor(QPalette::WindowText, ui::readableTextColor(ui::kOrange, text));
            text->setPalette(palette);
            addControl(text);
            auto* buttons = new QWidget(this);
            auto* row = new QHBoxLayout(buttons);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(16);
            auto* open = new QPushButton(tr("Open Settings"), buttons);
            open->setObjectName("openSettings");
            ui::makeProminent(open);
            // The action is copied into the lambda and tested at each click, so an empty
            // onOpenSettings leaves the button inert.
            connect(open, &QPushButton::clicked, this, [action = actions.onOpenSettings] {
                if (action) action();
            });
            auto* skip = new QPushButton(tr("Skip"), buttons);
            skip->setObjectName("skip");
            // Here onNext is copied, while the granted and request cases move it into their
            // buttons; only one case runs per construction.
            connect(skip, &QPushButton::clicked, this, [action = actions.onNext] {
                if (action) action();
            });
            row->addWidget(open);
            row->addWidget(skip);
            addControl(buttons);
            // Open Settings, not Skip, is the main button, so Return opens the settings.
            setMainButton(open);
            break;
        }
        case Controls::request: {
            auto* allow = primaryButton(tr("Allow Microphone Access"), 180,
                                        std::move(actions.onRequestPermission));
            allow->setObjectName("allowMicrophone");
            addControl(allow);
            setMainButton(allow);
            // Skip is not made the main button, so Return presses Allow.
            auto* skip = plainButton(tr("Skip"), std::move(actions.onNext));
            skip->setObjectName("skip");
            addControl(skip);
            break;
        }
    }
}

}  // namespace parlowen
