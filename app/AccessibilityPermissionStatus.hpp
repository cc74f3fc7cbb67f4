/*
 * Three-state accessibility permission, declared as a Qt meta-type so QVariant can carry it.
 */
#pragma once
#include <QMetaType>

namespace parlowen {

enum class AccessibilityPermissionStatus { authorized, notDetermined, denied };

}  // namespace parlowen

Q_DECLARE_METATYPE(parlowen::AccessibilityPermissionStatus)
