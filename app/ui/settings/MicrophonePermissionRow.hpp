#pragma once
// The microphone permission: "Request" while the system has not asked yet, "Open Settings"
// once it was refused.
#include <functional>

#include "PermissionRow.hpp"
#include "dictation/MicrophonePermissionStatus.hpp"

namespace parlowen {

class MicrophonePermissionRow : public PermissionRow {
    Q_OBJECT

  public:
    MicrophonePermissionRow(MicrophonePermissionStatus status,
                            std::function<void()> onRequestPermission,
                            std::function<void()> onOpenSettings, QWidget* parent = nullptr);

    void setPermissionStatus(MicrophonePermissionStatus status);

  private:
    std::function<void()> onRequestPermission_;
    std::function<void()> onOpenSettings_;
};

}  // namespace parlowen
