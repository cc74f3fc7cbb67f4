#pragma once
// Translation from X keysyms to the Mac virtual key codes and modifier flags used by the
// hotkey logic.
#include <cstdint>
#include <optional>

#include "input/KeyEvent.hpp"

namespace platform::input {

// The key code for a keysym at the key's first level; keycode::unknown when not mapped.
KeyCode keyCodeForKeysym(unsigned long keysym);

// The modifier flag of a modifier key code, or none for other keys.
std::optional<std::uint64_t> modifierFlagForKeyCode(KeyCode code);

}  // namespace platform::input
