#pragma once
// Keyboard events as the hotkey logic sees them: virtual key codes and modifier flags in the
// Mac layout (Command = Super, Option = Alt), so key sets can be written once for every
// backend.
#include <cstdint>

namespace platform::input {

using KeyCode = std::uint16_t;

namespace keycode {
inline constexpr KeyCode leftCommand = 55;
inline constexpr KeyCode rightCommand = 54;
inline constexpr KeyCode leftOption = 58;
inline constexpr KeyCode rightOption = 61;
inline constexpr KeyCode leftControl = 59;
inline constexpr KeyCode rightControl = 62;
inline constexpr KeyCode leftShift = 56;
inline constexpr KeyCode rightShift = 60;
inline constexpr KeyCode upArrow = 126;
inline constexpr KeyCode downArrow = 125;
inline constexpr KeyCode returnKey = 36;
inline constexpr KeyCode escape = 53;
// Keys without a code of their own in this table.
inline constexpr KeyCode unknown = 0xFFFF;
}  // namespace keycode

namespace modifierflag {
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t shift = 0x20000;
}  // namespace modifierflag

enum class KeyEventType {
    keyDown,       // a non-modifier key went down (also auto-repeat)
    flagsChanged,  // a modifier key went down or up
    tapDisabled,   // the listener lost its input source; it may be re-enabled
};

struct KeyEvent {
    KeyEventType type = KeyEventType::keyDown;
    KeyCode keyCode = keycode::unknown;
    // Modifier flags of all modifier keys held after this event.
    std::uint64_t flags = 0;
    // For flagsChanged: whether this very key went down (true) or up (false). Tracked per
    // physical key, so two keys sharing a flag are told apart.
    bool isDown = false;
    bool isRepeat = false;
};

}  // namespace platform::input
