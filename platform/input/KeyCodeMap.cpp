#include "input/KeyCodeMap.hpp"

#include <X11/keysym.h>

namespace platform::input {

KeyCode keyCodeForKeysym(unsigned long keysym) {
    switch (keysym) {
        case XK_Super_L:
            return keycode::leftCommand;
        case XK_Super_R:
            return keycode::rightCommand;
        case XK_Alt_L:
        case XK_Meta_L:
            return keycode::leftOption;
        // AltGr sits where Right Option does and plays its part on international layouts.
        case XK_Alt_R:
        case XK_Meta_R:
        case XK_ISO_Level3_Shift:
            return keycode::rightOption;
        case XK_Control_L:
            return keycode::leftControl;
        case XK_Control_R:
            return keycode::rightControl;
        case XK_Shift_L:
            return keycode::leftShift;
        case XK_Shift_R:
            return keycode::rightShift;
        case XK_Up:
            return keycode::upArrow;
        case XK_Down:
            return keycode::downArrow;
        case XK_Return:
            return keycode::returnKey;
        case XK_Escape:
            return keycode::escape;
        default:
            return keycode::unknown;
    }
}

std::optional<std::uint64_t> modifierFlagForKeyCode(KeyCode code) {
    switch (code) {
        case keycode::leftCommand:
        case keycode::rightCommand:
            return modifierflag::command;
        case keycode::leftOption:
        case keycode::rightOption:
            return modifierflag::option;
        case keycode::leftControl:
        case keycode::rightControl:
            return modifierflag::control;
        case keycode::leftShift:
        case keycode::rightShift:
            return modifierflag::shift;
        default:
            return std::nullopt;
    }
}

}  // namespace platform::input
