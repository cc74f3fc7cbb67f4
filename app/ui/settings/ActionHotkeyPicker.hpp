/*
 * A PresetPicker that differs only in its label; a chosen preset is reported through onChange.
 */
#pragma once
// The text action's combination.
#include "PresetPicker.hpp"

namespace parlowen {

class ActionHotkeyPicker : public PresetPicker {
    Q_OBJECT

  public:
    ActionHotkeyPicker(HotkeyPreset currentPreset, std::function<void(HotkeyPreset)> onChange,
                       QWidget* parent = nullptr);
};

}  // namespace parlowen
