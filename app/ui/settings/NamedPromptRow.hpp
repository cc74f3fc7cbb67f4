#pragma once
// One named prompt as an editable card: the active marker, the name, the delete button, the
// prompt text and its character counter. The card fills its fields from the prompt once and
// then owns them: only the user's edits go out through onUpdate, so drawing a card never
// writes to the store, and later changes of the store never reset what is being typed.
#include <QFrame>

#include <cstddef>
#include <functional>
#include <string>

#include "prompts/NamedPrompt.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QToolButton;

namespace parlowen {

class NamedPromptRow : public QFrame {
    Q_OBJECT

  public:
    static constexpr std::size_t characterLimit = 900;

    struct Callbacks {
        std::function<void(const std::string& name, const std::string& text)> onUpdate;
        std::function<void()> onDelete;
        std::function<void()> onSetActive;
    };

    NamedPromptRow(const NamedPrompt& prompt, bool isActive, bool canDelete, Callbacks callbacks,
                   QWidget* parent = nullptr);

    const QUuid& promptID() const { return promptID_; }
    bool isActive() const { return isActive_; }
    void setActive(bool active);
    void setCanDelete(bool canDelete);

    std::string name() const;
    std::string text() const;

    QToolButton* marker() const { return marker_; }
    QLineEdit* nameField() const { return nameField_; }
    QToolButton* deleteButton() const { return deleteButton_; }
    QPlainTextEdit* editor() const { return editor_; }
    QLabel* counter() const { return counter_; }

  private:
    void edited();
    void updateCounter();
    void updateMarkerName();
    void updateLook();

    QUuid promptID_;
    bool isActive_ = false;
    Callbacks callbacks_;
    QToolButton* marker_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    QToolButton* deleteButton_ = nullptr;
    QPlainTextEdit* editor_ = nullptr;
    QLabel* counter_ = nullptr;
};

}  // namespace parlowen
