#include "HotkeyPresetPicker.hpp"

namespace parlowen {

HotkeyPresetPicker::HotkeyPresetPicker(HotkeyPreset currentPreset,
                                       std::function<void(HotkeyPreset)> onChange, QWidget* parent)
    : PresetPicker(tr("Push-to-Talk Shortcut"), currentPreset, std::move(onChange), parent) {
    refresh();
}

QString HotkeyPresetPicker::noteFor(HotkeyPreset preset) const {
    if (preset != HotkeyPreset::rightCmdOption) return {};
    return tr("%1 also opens the prompt menu: it will open each time you dictate.")
        .arg(QString::fromStdString(spelledOutName(preset)));
}

}  // namespace parlowen
