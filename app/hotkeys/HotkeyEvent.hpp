#pragma once
// What the hotkey manager tells its subscribers.
#include <QMetaType>

namespace parlowen {

enum class HotkeyEvent {
    startRecording,
    stopRecording,
    runTextAction,
    toggleMenu,
    menuNavigateUp,
    menuNavigateDown,
    menuSelect,
};

}  // namespace parlowen

Q_DECLARE_METATYPE(parlowen::HotkeyEvent)
