#include "AccessibilityPermissionRow.hpp"

namespace parlowen {

AccessibilityPermissionRow::AccessibilityPermissionRow(AccessibilityPermissionStatus status,
                                                       std::function<void()> onOpenSettings,
                                                       QWidget* parent)
    : PermissionRow(tr("Accessibility"), QStringLiteral("keyboard"), parent),
      onOpenSettings_(std::move(onOpenSettings)) {
    setAccessibilityStatus(status);
}

void AccessibilityPermissionRow::setAccessibilityStatus(AccessibilityPermissionStatus status) {
    if (status == AccessibilityPermissionStatus::authorized)
        showGranted();
    else
        showButton(tr("Open Settings"), false, onOpenSettings_);
}

}  // namespace parlowen
