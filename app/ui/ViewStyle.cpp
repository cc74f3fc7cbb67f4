#include "ViewStyle.hpp"

#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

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
    QPalette palette = button->palette();
    const QColor fill = tint.isValid() ? tint : palette.color(QPalette::Highlight);
    palette.setColor(QPalette::Button, fill);
    palette.setColor(QPalette::ButtonText, tint.isValid() ? QColor(Qt::white)
                                                          : palette.color(QPalette::HighlightedText));
    button->setPalette(palette);
    button->setAutoFillBackground(false);
}

void makeTitle(QLabel* label) {
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
}

}  // namespace parlowen::ui
