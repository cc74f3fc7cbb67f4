#include "WelcomeStep.hpp"

#include <QPushButton>

namespace parlowen {

namespace {

OnboardingStepContent content(const QWidget* parent) {
    OnboardingStepContent c;
    c.symbolSize = 72;
    c.symbolColor = parent ? parent->palette().color(QPalette::Highlight) : QColor(0, 122, 255);
    c.symbol = "waveform.circle.fill";
    c.title = QObject::tr("Welcome to Parlowen");
    c.titleStyle = OnboardingStepContent::TitleStyle::largeTitleBold;
    c.description =
        QObject::tr("Privacy-first voice transcription.\nYour audio never leaves your device.");
    c.descriptionTitle3 = true;
    return c;
}

}  // namespace

WelcomeStep::WelcomeStep(std::function<void()> onNext, QWidget* parent)
    : OnboardingStep(content(parent), parent) {
    setObjectName("welcomeStep");
    auto* start = primaryButton(tr("Get Started"), 120, std::move(onNext));
    start->setObjectName("getStarted");
    addControl(start);
}

}  // namespace parlowen
