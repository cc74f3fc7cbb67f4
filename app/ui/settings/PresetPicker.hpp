#pragma once
// A labelled pop-up of the four key combinations. It shows `currentPreset` only: a choice is
// handed to `onChange` and the pop-up goes back to the current preset until the owner sets a
// new one, so a refused choice never stays on screen.
#include <QWidget>

#include <functional>

#include "hotkeys/HotkeyPreset.hpp"

class QComboBox;
class QLabel;

namespace parlowen {

class PresetPicker : public QWidget {
    Q_OBJECT

  public:
    PresetPicker(const QString& label, HotkeyPreset currentPreset,
                 std::function<void(HotkeyPreset)> onChange, QWidget* parent = nullptr);

    HotkeyPreset currentPreset() const { return currentPreset_; }
    void setCurrentPreset(HotkeyPreset preset);
    QComboBox* comboBox() const { return combo_; }
    // The preset the pop-up shows right now.
    HotkeyPreset shownPreset() const;

  protected:
    // A note shown under the pop-up for the current preset; empty for none.
    virtual QString noteFor(HotkeyPreset) const { return {}; }
    // Call at the end of a subclass's constructor, once noteFor can answer.
    void refresh();

  private:
    HotkeyPreset currentPreset_;
    std::function<void(HotkeyPreset)> onChange_;
    QComboBox* combo_ = nullptr;
    QLabel* note_ = nullptr;
};

}  // namespace parlowen
