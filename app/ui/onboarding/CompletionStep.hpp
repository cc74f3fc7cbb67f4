#pragma once
// The last onboarding step: the summary with the push-to-talk keys, and the way out.
#include <QString>

#include <functional>

#include "ui/onboarding/OnboardingStep.hpp"

namespace parlowen {

class CompletionStep : public OnboardingStep {
    Q_OBJECT

  public:
    // `hotkeyDescription`: the push-to-talk keys in words. Without `modelReady` (no model on
    // disk) the step says what is still missing instead of claiming that all is set.
    CompletionStep(const QString& hotkeyDescription, bool modelReady,
                   std::function<void()> onComplete, QWidget* parent = nullptr);
};

}  // namespace parlowen
