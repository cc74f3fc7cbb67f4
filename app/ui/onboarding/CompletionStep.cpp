#include "CompletionStep.hpp"

#include <QPushButton>

#include "ui/ViewStyle.hpp"

namespace parlowen {

namespace {

OnboardingStepContent content(const QString& hotkeyDescription) {
    OnboardingStepContent c;
    c.symbolSize = 72;
    c.symbolColor = ui::kGreen;
    c.symbol = "checkmark.circle.fill";
    c.title = QObject::tr("You're All Set!");
    c.titleStyle = OnboardingStepContent::TitleStyle::largeTitleBold;
    c.description = QObject::tr("Start transcribing by clicking Record\nor hold %1 from any app.")
                        .arg(hotkeyDescription);
    c.descriptionTitle3 = true;
    return c;
}

}  // namespace

CompletionStep::CompletionStep(const QString& hotkeyDescription, std::function<void()> onComplete,
                               QWidget* parent)
    : OnboardingStep(content(hotkeyDescription), parent) {
    setObjectName("completionStep");
    auto* finish = primaryButton(tr("Start Using Parlowen"), 180, std::move(onComplete));
    finish->setObjectName("startUsing");
    addControl(finish);
}

}  // namespace parlowen
