/*
 * Builds the welcome step: content() fills the shared step layout with an icon, title and tagline,
 * and the constructor adds a single "Get Started" button that runs onNext and becomes the step's
 * main button, the one focused by default.
 */
#include "WelcomeStep.hpp"

#include <QPushButton>

namespace parlowen {

namespace {

OnboardingStepContent content(const QWidget* parent) {
    // The icon follows the parent's highlight colour, so it matches the theme; with no parent a
    // fixed blue is used.
    const QColor accent =
        parent ? parent->palette().color(QPalette::Highlight) : QColor(0, 122, 255);
    return {"waveform.circle.fill",
            72,
            accent,
            QObject::tr("Welcome to Parlowen"),
            OnboardingStepContent::TitleStyle::largeTitleBold,
            QObject::tr("Privacy-first voice transcription.\nYour audio never leaves your device."),
            true};
}

}  // namespace

WelcomeStep::WelcomeStep(std::function<void()> onNext, QWidget* parent)
    : OnboardingStep(content(parent), parent) {
    setObjectName("welcomeStep");
    auto* start = primaryButton(tr("Get Started"), 120, std::move(onNext));
    start->setObjectName("getStarted");
    addControl(start);
    setMainButton(start);
}

}  // namespace parlowen
