/*
 * Builds the last onboarding step and picks its header from modelReady. Without a model it shows
 * an orange warning that points to the Models page; with one it shows a green checkmark. Both
 * texts put hotkeyDescription in place of %1. A single primary button runs onComplete and is the
 * step's main button.
 */
#include "CompletionStep.hpp"

#include <QPushButton>

#include "ui/ViewStyle.hpp"

namespace parlowen {

namespace {

OnboardingStepContent content(const QString& hotkeyDescription, bool modelReady) {
    if (!modelReady) {
        return {"exclamationmark.triangle.fill",
                72,
                ui::kOrange,
                QObject::tr("One Step Left"),
                OnboardingStepContent::TitleStyle::largeTitleBold,
                QObject::tr("No model is downloaded yet. Download one on the Models page,\nthen "
                            "click Record or hold %1 from any app.")
                    .arg(hotkeyDescription),
                true};
    }
    return {"checkmark.circle.fill",
            72,
            ui::kGreen,
            QObject::tr("You're All Set!"),
            OnboardingStepContent::TitleStyle::largeTitleBold,
            QObject::tr("Start transcribing by clicking Record\nor hold %1 from any app.")
                .arg(hotkeyDescription),
            true};
}

}  // namespace

CompletionStep::CompletionStep(const QString& hotkeyDescription, bool modelReady,
                               std::function<void()> onComplete, QWidget* parent)
    : OnboardingStep(content(hotkeyDescription, modelReady), parent) {
    setObjectName("completionStep");
    // The button is the same in both cases; only the header changes with modelReady.
    auto* finish = primaryButton(tr("Start Using Parlowen"), 180, std::move(onComplete));
    finish->setObjectName("startUsing");
    addControl(finish);
    setMainButton(finish);
}

}  // namespace parlowen
