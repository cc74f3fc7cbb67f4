/*
 * Shows the accessibility status as a settings row: "granted" when authorized, otherwise a Check
 * Again button running the stored callback. The constructor applies the first status; later
 * changes arrive through setAccessibilityStatus.
 */
#include "AccessibilityPermissionRow.hpp"

#include <QPushButton>

namespace parlowen {

AccessibilityPermissionRow::AccessibilityPermissionRow(AccessibilityPermissionStatus status,
                                                       std::function<void()> onCheckAgain,
                                                       QWidget* parent)
    : PermissionRow(tr("Accessibility"), QStringLiteral("keyboard"), parent),
      onCheckAgain_(std::move(onCheckAgain)) {
    setAccessibilityStatus(status);
}

void AccessibilityPermissionRow::setAccessibilityStatus(AccessibilityPermissionStatus status) {
    if (status == AccessibilityPermissionStatus::authorized) {
        showGranted();
    } else {
        showButton(tr("Check Again"), false, onCheckAgain_);
        // Set after showButton so the tip lands on the button it just put in place.
        button()->setToolTip(tr("Needs an X11 session (or XWayland) with XInput 2."));
    }
}

}  // namespace parlowen
