#pragma once
// The onboarding's hotkey step: the push-to-talk keys as key caps, and the access the global
// hotkey needs (X11 input, which the step can check again). Shows only what it is given; the
// flow re-creates it when the state changes.
#include <QStringList>

#include <functional>

#include "hotkeys/AccessibilityPermissionStatus.hpp"
#include "hotkeys/HotkeyPreset.hpp"
#include "ui/onboarding/OnboardingStep.hpp"

namespace parlowen {

class AccessibilityStep : public OnboardingStep {
    Q_OBJECT

  public:
    // The caps of a combination, in order. The caps do not tell left from right; the text
    // below them does.
    static QStringList keySymbols(HotkeyPreset preset);

    AccessibilityStep(AccessibilityPermissionStatus accessibilityStatus, HotkeyPreset hotkeyPreset,
                      std::function<void()> onCheckAgain, std::function<void()> onNext,
                      QWidget* parent = nullptr);
};

}  // namespace parlowen
