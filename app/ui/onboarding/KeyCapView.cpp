#include "KeyCapView.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "ui/onboarding/OnboardingStep.hpp"

namespace parlowen {

namespace {

constexpr int kCap = 44;
constexpr qreal kRadius = 8;
// Room below the cap for its shadow.
constexpr int kShadow = 3;

// A key cap reads as a label with the key's name. A bare widget would be an unnamed filler, which
// screen readers pass over, and the name drawn on the cap would never be heard.
QAccessibleInterface* keyCapAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String(KeyCapView::staticMetaObject.className()) &&
        object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::StaticText);
    return nullptr;
}

}  // namespace

KeyCapView::KeyCapView(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    static const bool accessible = (QAccessible::installFactory(keyCapAccessible), true);
    (void)accessible;
    setObjectName("keyCap");
    setAccessibleName(text);
    onboarding::applyTextStyle(this, onboarding::kTitle2, QFont::Medium);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize KeyCapView::sizeHint() const {
    // Square for a symbol; a wider cap for a key name such as "Shift".
    const int textWidth = QFontMetrics(font()).horizontalAdvance(text_);
    return {std::max(kCap, textWidth + 20), kCap + kShadow};
}

void KeyCapView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF cap(0.5, 0.5, width() - 1.0, kCap - 1.0);
    // A soft shadow two points below the cap.
    for (int i = 0; i < 3; ++i) {
        QPainterPath shadow;
        shadow.addRoundedRect(cap.translated(0, 2).adjusted(-i * 0.5, -i * 0.5, i * 0.5, i * 0.5),
                              kRadius + i * 0.5, kRadius + i * 0.5);
        painter.fillPath(shadow, QColor(0, 0, 0, 9));
    }
    QPainterPath path;
    path.addRoundedRect(cap, kRadius, kRadius);
    painter.fillPath(path, palette().color(QPalette::Base));
    QColor outline(Qt::gray);
    outline.setAlphaF(0.3);
    painter.setPen(QPen(outline, 1));
    painter.drawPath(path);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    painter.drawText(cap, Qt::AlignCenter, text_);
}

}  // namespace parlowen
