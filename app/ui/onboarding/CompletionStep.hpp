#pragma once
// The last onboarding step: the summary with the push-to-talk keys, and the way out.
#include <QString>

#include <functional>

#include "ui/onboarding/OnboardingStep.hpp"

namespace parlowen {

class CompletionStep : public OnboardingStep {
    Q_OBJECT

  public:
    // `hotkeyDescription`: the push-to-talk keys in words.
    CompletionStep(const QString& hotkeyDescription, std::function<void()> onComplete,
                   QWidget* parent = nullptr);
};

}  // namespace parlowen
