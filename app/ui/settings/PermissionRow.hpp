#pragma once
// One permission: its name and symbol on the left, on the right either "Granted" in green or
// the button that leads towards the permission.
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace parlowen {

class PermissionRow : public QWidget {
    Q_OBJECT

  public:
    PermissionRow(const QString& name, const QString& symbol, QWidget* parent = nullptr);

    QWidget* grantedLabel() const { return granted_; }
    // The one action button; its text and style follow the status.
    QPushButton* button() const { return button_; }

  protected:
    void showGranted();
    // The button with `text`, prominent or plain, calling `action`.
    void showButton(const QString& text, bool prominent, std::function<void()> action);

  private:
    QWidget* granted_ = nullptr;
    QPushButton* button_ = nullptr;
    std::function<void()> action_;
};

}  // namespace parlowen
