#pragma once
// The push-to-talk combination. The prompt menu's combination is offered too, with a warning
// under the pop-up while it is chosen: holding it to dictate also opens the menu.
#include "PresetPicker.hpp"

namespace parlowen {

class HotkeyPresetPicker : public PresetPicker {
    Q_OBJECT

  public:
    HotkeyPresetPicker(HotkeyPreset currentPreset, std::function<void(HotkeyPreset)> onChange,
                       QWidget* parent = nullptr);

  protected:
    QString noteFor(HotkeyPreset preset) const override;
};

}  // namespace parlowen
