/*
 * Labels the shared preset picker for the translate action; preset and callback pass straight
 * through.
 */
#include "ActionHotkeyPicker.hpp"

namespace parlowen {

ActionHotkeyPicker::ActionHotkeyPicker(HotkeyPreset currentPreset,
                                       std::function<void(HotkeyPreset)> onChange, QWidget* parent)
    : PresetPicker(tr("Translate Field (DE⇄EN)"), currentPreset, std::move(onChange), parent) {}

}  // namespace parlowen
