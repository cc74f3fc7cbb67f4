/*
 * Lets GoogleTest print a HotkeyEvent by name in failure messages, through a PrintTo overload
 * found by argument-dependent lookup.
 */
#pragma once
// Readable hotkey events in test failure messages.
#include <ostream>

#include "hotkeys/HotkeyEvent.hpp"

namespace parlowen {

inline void PrintTo(HotkeyEvent event, std::ostream* os) {
    // The list is indexed by the event's integer value, so its order must follow the enumerators'
    // order.
    static const char* const names[] = {"startRecording", "stopRecording",  "runTextAction",
                                        "toggleMenu",     "menuNavigateUp", "menuNavigateDown",
                                        "menuSelect"};
    *os << names[static_cast<int>(event)];
}

}  // namespace parlowen
