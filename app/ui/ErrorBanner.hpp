#pragma once
// The pages' failure banner: an orange-tinted card with a warning mark, the message in the
// normal text colour (it must stay readable on the tint) and a "Dismiss" button.
#include <QFrame>

#include <functional>

class QLabel;

namespace parlowen::ui {

class ErrorBanner : public QFrame {
    Q_OBJECT

  public:
    // `onDismiss` runs when "Dismiss" is pressed; the owner hides the banner by clearing the
    // message it shows.
    explicit ErrorBanner(std::function<void()> onDismiss, QWidget* parent = nullptr);

    // Shows `text`, or hides the banner when it is empty.
    void setMessage(const QString& text);

  private:
    QLabel* message_ = nullptr;
};

}  // namespace parlowen::ui
