#pragma once
// The named prompts as cards, in the store's order, with "Add Prompt" and a hint below. Every
// edit goes to the store at once. Cards are kept by prompt id: a change of the store adds,
// removes, moves or re-marks cards but never rebuilds one, so typing is never interrupted.
#include <QWidget>

#include <vector>

class QPushButton;
class QVBoxLayout;

namespace parlowen {

class NamedPromptRow;
class NamedPromptStore;

class NamedPromptsListView : public QWidget {
    Q_OBJECT

  public:
    explicit NamedPromptsListView(NamedPromptStore& store, QWidget* parent = nullptr);

    // The cards in the order shown.
    const std::vector<NamedPromptRow*>& rows() const { return rows_; }
    QPushButton* addButton() const { return addButton_; }

  private:
    void sync();

    NamedPromptStore& store_;
    QVBoxLayout* cards_ = nullptr;
    std::vector<NamedPromptRow*> rows_;
    QPushButton* addButton_ = nullptr;
};

}  // namespace parlowen
