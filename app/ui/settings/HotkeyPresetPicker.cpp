/*
 * Builds the push-to-talk picker and writes the warning for a preset: one line when it is the
 * prompt menu's combination, one when it equals the text action's, joined by a newline, or empty
 * when neither holds.
 */
#include "HotkeyPresetPicker.hpp"

#include <QStringList>

namespace parlowen {

HotkeyPresetPicker::HotkeyPresetPicker(HotkeyPreset currentPreset,
                                       std::function<void(HotkeyPreset)> onChange, QWidget* parent)
    : PresetPicker(tr("Push-to-Talk Shortcut"), currentPreset, std::move(onChange), parent) {
    // Virtual calls made during PresetPicker's constructor cannot reach this class's noteFor, so
    // refreshing here shows the warnings from the start.
    refresh();
}

void HotkeyPresetPicker::setActionPreset(std::optional<HotkeyPreset> preset) {
    actionPreset_ = preset;
    // Recomputes the warning against the new action preset.
    refresh();
}

QString HotkeyPresetPicker::noteFor(HotkeyPreset preset) const {
    const QString name = QString::fromStdString(spelledOutName(preset));
    QStringList notes;
    if (preset == HotkeyPreset::rightCmdOption)
        notes << tr("%1 also opens the prompt menu: it will open each time you dictate.").arg(name);
    // An empty optional never equals a preset, so no action warning then.
    if (preset == actionPreset_)
        notes << tr("The text action will not fire while both use %1.").arg(name);
    return notes.join('\n');
}

}  // namespace parlowen
