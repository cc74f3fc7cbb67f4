/*
 * Builds a hidden, orange-tinted banner row with a warning mark, a wrapping plain-text message and
 * a flat Dismiss button; setMessage alone decides whether the banner shows.
 */
#include "ErrorBanner.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "ui/ViewStyle.hpp"

namespace parlowen::ui {

ErrorBanner::ErrorBanner(std::function<void()> onDismiss, QWidget* parent) : QFrame(parent) {
    setObjectName("errorBanner");
    makeTintedCard(this, kOrange);
    auto* row = new QHBoxLayout(this);
    auto* mark = new QLabel(this);
    // The mark is sized by the style's small-icon metric, and the device pixel ratio is passed so
    // the pixmap matches the screen's density.
    const int size = style()->pixelMetric(QStyle::PM_SmallIconSize);
    // The mark in a darker orange: the system orange on its own tint is too faint to see.
    mark->setPixmap(tintedPixmap(symbolIconOr("exclamationmark.triangle", "warning"), size,
                                 kOrange.darker(135), devicePixelRatioF()));
    row->addWidget(mark);
    message_ = new QLabel(this);
    message_->setObjectName("errorMessage");
    message_->setWordWrap(true);
    // Plain text keeps markup characters in an error message from being read as rich text.
    message_->setTextFormat(Qt::PlainText);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(message_, 1);
    auto* dismiss = new QPushButton(tr("Dismiss"), this);
    dismiss->setObjectName("dismissButton");
    dismiss->setFlat(true);
    // The dismiss action is moved into the lambda; an empty one makes the button do nothing, and
    // the banner stays up until its owner clears the message.
    connect(dismiss, &QPushButton::clicked, this, [action = std::move(onDismiss)] {
        if (action) action();
    });
    row->addWidget(dismiss);
    hide();
}

void ErrorBanner::setMessage(const QString& text) {
    message_->setText(text);
    setVisible(!text.isEmpty());
}

}  // namespace parlowen::ui
