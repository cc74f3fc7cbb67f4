#include "ViewStyle.hpp"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPushButton>

#include "ui/Icons.hpp"

namespace parlowen::ui {

QColor secondaryTextColor(const QWidget* widget) {
    return widget->palette().color(QPalette::PlaceholderText);
}

void makeSecondary(QLabel* label, bool caption) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondaryTextColor(label));
    label->setPalette(palette);
    if (caption) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        label->setFont(font);
    }
}

void makeTintedCard(QFrame* frame, const QColor& tint) {
    if (frame->objectName().isEmpty()) frame->setObjectName("card");
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background-color: rgba(%2, %3, %4, 26); "
                                        "border-radius: 8px; }")
                             .arg(frame->objectName())
                             .arg(tint.red())
                             .arg(tint.green())
                             .arg(tint.blue()));
}

void makeProminent(QPushButton* button, const QColor& tint) {
    // Filled like the desktop's default button, in the accent colour (or the tint), with
    // readable text and a visibly muted disabled state.
    const QPalette palette = button->palette();
    const QColor fill =
        tint.isValid() ? tint : palette.color(QPalette::Active, QPalette::Highlight);
    const QColor text = tint.isValid() ? QColor(Qt::white)
                                       : palette.color(QPalette::Active, QPalette::HighlightedText);
    const QColor disabledFill = palette.color(QPalette::Active, QPalette::Button).darker(106);
    const QColor disabledText = palette.color(QPalette::Disabled, QPalette::ButtonText);
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3; "
                       "border-radius: 5px; padding: 4px 14px; }"
                       "QPushButton:hover { background-color: %4; }"
                       "QPushButton:pressed { background-color: %3; }"
                       "QPushButton:disabled { background-color: %5; color: %6; "
                       "border-color: %5; }")
            .arg(fill.name(), text.name(), fill.darker(115).name(), fill.lighter(108).name(),
                 disabledFill.name(), disabledText.name()));
}

QIcon symbolIconOr(const QString& symbol, const QString& substitute) {
    QIcon icon = platform::ui::symbolIcon(symbol);
    if (icon.isNull() && !substitute.isEmpty()) icon = platform::ui::symbolIcon(substitute);
    return icon;
}

QPixmap tintedPixmap(const QIcon& icon, int size, const QColor& tint, qreal ratio) {
    QPixmap pixmap = icon.pixmap(QSize(size, size), ratio);
    if (pixmap.isNull() || !tint.isValid()) return pixmap;
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(), pixmap.size()), tint);
    return pixmap;
}

void makeTitle(QLabel* label) {
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
}

}  // namespace parlowen::ui
