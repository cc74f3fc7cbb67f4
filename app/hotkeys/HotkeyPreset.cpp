/*
 * Maps each HotkeyPreset to its stored string, its key-code set and two labels, with one switch
 * per mapping. hotkeyPresetFromRawValue inverts toRawValue by trying each preset in
 * allHotkeyPresets. A new preset therefore has to be added to the enum, to that array and to every
 * switch here.
 */
#include "hotkeys/HotkeyPreset.hpp"

#include "input/KeyEvent.hpp"

namespace parlowen {

namespace key = platform::input::keycode;

std::string toRawValue(HotkeyPreset preset) {
    switch (preset) {
        case HotkeyPreset::leftCmdOption:
            return "leftCmdOption";
        case HotkeyPreset::rightCmdOption:
            return "rightCmdOption";
        case HotkeyPreset::leftCtrlOption:
            return "leftCtrlOption";
        case HotkeyPreset::leftCmdShift:
            return "leftCmdShift";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer. The
    // empty result matches none of the case names when read back.
    return {};
}

std::optional<HotkeyPreset> hotkeyPresetFromRawValue(std::string_view raw) {
    for (HotkeyPreset preset : allHotkeyPresets) {
        // The comparison is exact and case-sensitive. Any string that is not one of the four case
        // names gives nullopt.
        if (toRawValue(preset) == raw) return preset;
    }
    return std::nullopt;
}

// Each combination is exactly two keys. A set is returned, so order does not matter: membership
// tests against the pressed keys decide a match.
std::set<std::uint16_t> keyCodes(HotkeyPreset preset) {
    switch (preset) {
        case HotkeyPreset::leftCmdOption:
            return {key::leftCommand, key::leftOption};
        case HotkeyPreset::rightCmdOption:
            return {key::rightCommand, key::rightOption};
        case HotkeyPreset::leftCtrlOption:
            return {key::leftControl, key::leftOption};
        case HotkeyPreset::leftCmdShift:
            return {key::leftCommand, key::leftShift};
    }
    // An out-of-range value yields an empty set.
    return {};
}

std::string displayName(HotkeyPreset preset) {
    switch (preset) {
        case HotkeyPreset::leftCmdOption:
            return "Left ⌘ + Left ⌥";
        case HotkeyPreset::rightCmdOption:
            return "Right ⌘ + Right ⌥";
        case HotkeyPreset::leftCtrlOption:
            return "Left ⌃ + Left ⌥";
        case HotkeyPreset::leftCmdShift:
            return "Left ⌘ + Left ⇧";
    }
    return {};
}

std::string spelledOutName(HotkeyPreset preset) {
    switch (preset) {
        case HotkeyPreset::leftCmdOption:
            return "Left Super + Left Alt";
        case HotkeyPreset::rightCmdOption:
            return "Right Super + Right Alt";
        case HotkeyPreset::leftCtrlOption:
            return "Left Ctrl + Left Alt";
        case HotkeyPreset::leftCmdShift:
            return "Left Super + Left Shift";
    }
    return {};
}

}  // namespace parlowen
