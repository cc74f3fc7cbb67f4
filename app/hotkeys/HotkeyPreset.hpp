#pragma once
// The key combinations offered for push-to-talk and for the text action.
#include <QMetaType>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace parlowen {

enum class HotkeyPreset { leftCmdOption, rightCmdOption, leftCtrlOption, leftCmdShift };

inline constexpr std::array<HotkeyPreset, 4> allHotkeyPresets{
    HotkeyPreset::leftCmdOption, HotkeyPreset::rightCmdOption, HotkeyPreset::leftCtrlOption,
    HotkeyPreset::leftCmdShift};

// The raw value (also the identifier and the stored form) equals the case name.
std::string toRawValue(HotkeyPreset preset);
std::optional<HotkeyPreset> hotkeyPresetFromRawValue(std::string_view raw);
// The keys of the combination, as virtual key codes.
std::set<std::uint16_t> keyCodes(HotkeyPreset preset);
std::string displayName(HotkeyPreset preset);
// The combination in words, for running text and the log, with the keys as printed on a PC
// keyboard ("Left Super + Left Alt").
std::string spelledOutName(HotkeyPreset preset);

}  // namespace parlowen

Q_DECLARE_METATYPE(parlowen::HotkeyPreset)
