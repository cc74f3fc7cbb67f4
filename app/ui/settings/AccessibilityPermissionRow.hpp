#pragma once
// The permission to watch the keyboard and type: only the way to the settings is offered.
#include <functional>

#include "AccessibilityPermissionStatus.hpp"
#include "PermissionRow.hpp"

namespace parlowen {

class AccessibilityPermissionRow : public PermissionRow {
    Q_OBJECT

  public:
    AccessibilityPermissionRow(AccessibilityPermissionStatus status,
                               std::function<void()> onOpenSettings, QWidget* parent = nullptr);

    void setAccessibilityStatus(AccessibilityPermissionStatus status);

  private:
    std::function<void()> onOpenSettings_;
};

}  // namespace parlowen
