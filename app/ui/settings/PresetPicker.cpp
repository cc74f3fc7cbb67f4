/*
 * Shows a label, a combo box listing every preset by its spelled-out name, and an orange note
 * below. The combo box only settles on currentPreset_: a user's choice is passed to onChange_, and
 * the selection snaps back until setCurrentPreset confirms the choice. Items are selected by
 * static_cast<int>(preset), so each item's index must equal its preset's value.
 */
#include "PresetPicker.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/ViewStyle.hpp"

namespace parlowen {

PresetPicker::PresetPicker(const QString& label, HotkeyPreset currentPreset,
                           std::function<void(HotkeyPreset)> onChange, QWidget* parent)
    : QWidget(parent), currentPreset_(currentPreset), onChange_(std::move(onChange)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* row = new QHBoxLayout;
    auto* title = new QLabel(label, this);
    title->setObjectName("label");
    row->addWidget(title);
    row->addStretch(1);
    combo_ = new QComboBox(this);
    combo_->setObjectName("picker");
    // The keys as printed on a PC keyboard: there is no ⌘ or ⌥ here.
    for (HotkeyPreset preset : allHotkeyPresets)
        combo_->addItem(QString::fromStdString(spelledOutName(preset)),
                        QVariant::fromValue(preset));
    title->setBuddy(combo_);
    row->addWidget(combo_);
    column->addLayout(row);
    note_ = new QLabel(this);
    note_->setObjectName("note");
    note_->setWordWrap(true);
    ui::makeSecondary(note_, true);
    QPalette palette = note_->palette();
    palette.setColor(QPalette::WindowText, ui::readableTextColor(ui::kOrange, note_));
    note_->setPalette(palette);
    column->addWidget(note_);

    // activated fires only on a user's choice, not on setCurrentIndex, so refresh never triggers
    // this handler.
    connect(combo_, &QComboBox::activated, this, [this](int index) {
        const auto chosen = combo_->itemData(index).value<HotkeyPreset>();
        // Show the current preset again; the owner sets the new one once it is taken.
        combo_->setCurrentIndex(static_cast<int>(currentPreset_));
        if (onChange_) onChange_(chosen);
    });
    // Inside this base constructor the virtual noteFor resolves to the base version, so the note
    // stays empty and hidden at this point.
    refresh();
}

void PresetPicker::setCurrentPreset(HotkeyPreset preset) {
    currentPreset_ = preset;
    refresh();
}

HotkeyPreset PresetPicker::shownPreset() const {
    return combo_->currentData().value<HotkeyPreset>();
}

void PresetPicker::refresh() {
    combo_->setCurrentIndex(static_cast<int>(currentPreset_));
    const QString note = noteFor(currentPreset_);
    note_->setText(note);
    note_->setVisible(!note.isEmpty());
}

}  // namespace parlowen
