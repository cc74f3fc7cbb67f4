/*
 * Shows the microphone permission as a settings row: granted when authorized, Request while not
 * determined, Open Settings once denied, each button running the callback stored at construction.
 * The constructor applies the first status; later changes go through setPermissionStatus.
 */
#include "MicrophonePermissionRow.hpp"

namespace parlowen {

MicrophonePermissionRow::MicrophonePermissionRow(MicrophonePermissionStatus status,
                                                 std::function<void()> onRequestPermission,
                                                 std::function<void()> onOpenSettings,
                                                 QWidget* parent)
    : PermissionRow(tr("Microphone"), QStringLiteral("mic.fill"), parent),
      onRequestPermission_(std::move(onRequestPermission)),
      onOpenSettings_(std::move(onOpenSettings)) {
    setPermissionStatus(status);
}

void MicrophonePermissionRow::setPermissionStatus(MicrophonePermissionStatus status) {
    // Only the three listed statuses have cases; any other value leaves the row as it was.
    switch (status) {
        case MicrophonePermissionStatus::authorized:
            showGranted();
            break;
        case MicrophonePermissionStatus::notDetermined:
            showButton(tr("Request"), true, onRequestPermission_);
            break;
        case MicrophonePermissionStatus::denied:
            showButton(tr("Open Settings"), false, onOpenSettings_);
            break;
    }
}

}  // namespace parlowen
