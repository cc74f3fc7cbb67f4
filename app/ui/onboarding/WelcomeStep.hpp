#pragma once
// The first onboarding step: the greeting and "Get Started".
#include <functional>

#include "ui/onboarding/OnboardingStep.hpp"

namespace parlowen {

class WelcomeStep : public OnboardingStep {
    Q_OBJECT

  public:
    explicit WelcomeStep(std::function<void()> onNext, QWidget* parent = nullptr);
};

}  // namespace parlowen
