#pragma once
// Key combinations sent to whatever has the keyboard focus.

namespace platform::input {

// Presses and releases Control with a letter or digit key ('a' selects all, 'c' copies in
// most applications). Modifiers the user still holds are lifted around it, and the key
// listener ignores the events. False without a display or for another character.
bool sendControlShortcut(char letter);

}  // namespace platform::input
