#pragma once
// The push-to-talk combination. The prompt menu's and the text action's combinations are
// offered too, each with a warning under the pop-up while it is chosen: holding it to dictate
// also opens the menu; the text action no longer fires.
#include <optional>

#include "PresetPicker.hpp"

namespace parlowen {

class HotkeyPresetPicker : public PresetPicker {
    Q_OBJECT

  public:
    HotkeyPresetPicker(HotkeyPreset currentPreset, std::function<void(HotkeyPreset)> onChange,
                       QWidget* parent = nullptr);

    // The text action's combination, for the warning; none shows no such warning.
    void setActionPreset(std::optional<HotkeyPreset> preset);

  protected:
    QString noteFor(HotkeyPreset preset) const override;

  private:
    std::optional<HotkeyPreset> actionPreset_;
};

}  // namespace parlowen
