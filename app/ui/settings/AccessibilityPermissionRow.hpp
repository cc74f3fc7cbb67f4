#pragma once
// The permission to watch the keyboard and type, which X11 input gives (an X11 session or
// XWayland with XInput 2). No settings panel grants it: the row offers only a second look.
#include <functional>

#include "PermissionRow.hpp"
#include "hotkeys/AccessibilityPermissionStatus.hpp"

namespace parlowen {

class AccessibilityPermissionRow : public PermissionRow {
    Q_OBJECT

  public:
    AccessibilityPermissionRow(AccessibilityPermissionStatus status,
                               std::function<void()> onCheckAgain, QWidget* parent = nullptr);

    void setAccessibilityStatus(AccessibilityPermissionStatus status);

  private:
    std::function<void()> onCheckAgain_;
};

}  // namespace parlowen
