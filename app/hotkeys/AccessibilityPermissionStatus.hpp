/*
 * The three accessibility permission states, with the names log lines use for them.
 * Q_DECLARE_METATYPE lets the enum travel in a QVariant and in queued signals.
 */
#pragma once
#include <QMetaType>

#include <string_view>

namespace parlowen {

enum class AccessibilityPermissionStatus { authorized, notDetermined, denied };

// The case name, as log lines write it.
inline std::string_view toString(AccessibilityPermissionStatus status) noexcept {
    switch (status) {
        case AccessibilityPermissionStatus::authorized:
            return "authorized";
        case AccessibilityPermissionStatus::notDetermined:
            return "notDetermined";
        case AccessibilityPermissionStatus::denied:
            return "denied";
    }
    // A value outside the enumerators logs as "denied".
    return "denied";
}

}  // namespace parlowen

Q_DECLARE_METATYPE(parlowen::AccessibilityPermissionStatus)
