#pragma once
// The onboarding's microphone step: asks for access, or says it was granted or refused.
// Shows only what it is given; the flow re-creates it when the permission changes.
#include <functional>

#include "dictation/MicrophonePermissionStatus.hpp"
#include "ui/onboarding/OnboardingStep.hpp"

namespace parlowen {

class MicrophoneStep : public OnboardingStep {
    Q_OBJECT

  public:
    enum class Controls { granted, denied, request };
    // The first set of controls that applies: the Boolean before the status.
    static Controls controlsFor(bool hasPermission, MicrophonePermissionStatus status);

    struct Actions {
        std::function<void()> onRequestPermission;
        std::function<void()> onOpenSettings;
        std::function<void()> onNext;
    };

    MicrophoneStep(bool hasPermission, MicrophonePermissionStatus permissionStatus, Actions actions,
                   QWidget* parent = nullptr);
};

}  // namespace parlowen
