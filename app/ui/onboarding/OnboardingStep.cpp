/*
 * Lays out the shared column of an onboarding step and supplies the widgets the steps add to it.
 * The constructor builds a stretch, the symbol, title and description, records the index after the
 * description in rowsEnd_, then adds a second stretch and a 40-point spacing. addRow inserts at
 * rowsEnd_ and advances it, and addControl inserts just before the final spacing, so both keep
 * insertion order. The button helpers create children of the step whose lambdas skip an empty
 * action. setMainButton records a button and sets its default flag; nothing in this file focuses
 * it.
 */
#include "OnboardingStep.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "ui/Icons.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/settings/SettingsIcons.hpp"

namespace parlowen {

namespace onboarding {

namespace {

// A filled disc with white sound-wave bars: the application's mark, drawn at any size.
QIcon waveformDisc(const QColor& color, int size, qreal ratio) {
    // The pixmap is size × ratio device pixels and carries the ratio, so it paints at size logical
    // pixels: size 64 at ratio 2 gives a 128×128 pixmap.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    const qreal s = size;
    // The disc is inset by 4% of the size on every side.
    painter.drawEllipse(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92));
    painter.setPen(QPen(Qt::white, s * 0.06, Qt::SolidLine, Qt::RoundCap));
    const qreal heights[] = {0.14, 0.30, 0.46, 0.24, 0.38, 0.18, 0.10};
    // Seven round-capped bars, 8% of the size apart starting at 26%, each centred on the vertical
    // middle with the height of its heights entry times the size.
    for (int i = 0; i < 7; ++i) {
        const qreal x = s * (0.26 + i * 0.08);
        const qreal h = s * heights[i];
        painter.drawLine(QPointF(x, s / 2 - h / 2), QPointF(x, s / 2 + h / 2));
    }
    return QIcon(pixmap);
}

}  // namespace

QPixmap stepSymbol(const QString& name, const QColor& color, int size, qreal ratio) {
    const QSize box(size, size);
    // Three names are drawn in code. Any other name goes through platform::ui::symbolIcon and is
    // tinted one colour, and each pixmap is made at the given ratio.
    if (name == QLatin1String("waveform.circle.fill"))
        return waveformDisc(color, size, ratio).pixmap(box, ratio);
    if (name == QLatin1String("checkmark.circle.fill"))
        return settings_icons::checkDisc(true, color, size, ratio).pixmap(box, ratio);
    if (name == QLatin1String("keyboard"))
        return ui::tintedPixmap(settings_icons::keyboard(color, size, ratio), size, color, ratio);
    return ui::tintedPixmap(platform::ui::symbolIcon(name), size, color, ratio);
}

void applyTextStyle(QWidget* widget, double scale, QFont::Weight weight) {
    QFont font = widget->font();
    // This scales the widget's current size, so a second call scales again. For example, kTitle
    // 1.7 on a 10-point font gives 17 points. The weight is replaced, not combined.
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(weight);
    widget->setFont(font);
}

}  // namespace onboarding

namespace {

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    // Both roles are set so the colour holds whether the widget draws its text as a label or as a
    // button.
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

}  // namespace

OnboardingStep::OnboardingStep(const OnboardingStepContent& content, QWidget* parent)
    : QWidget(parent) {
    column_ = new QVBoxLayout(this);
    const int inset = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    column_->setContentsMargins(inset, inset, inset, inset);
    column_->setSpacing(24);
    // This stretch and the one after the rows share the free height equally: one sits above the
    // symbol and the other below the last row.
    column_->addStretch(1);

    auto* symbol = new QLabel(this);
    symbol->setObjectName("stepSymbol");
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setPixmap(onboarding::stepSymbol(content.symbol, content.symbolColor,
                                             content.symbolSize, devicePixelRatioF()));
    // The row is exactly as tall as the symbol.
    symbol->setFixedHeight(content.symbolSize);
    column_->addWidget(symbol, 0, Qt::AlignHCenter);

    auto* title = new QLabel(content.title, this);
    title->setObjectName("stepTitle");
    title->setAlignment(Qt::AlignCenter);
    // Every style other than largeTitleBold gets the title size in DemiBold.
    if (content.titleStyle == OnboardingStepContent::TitleStyle::largeTitleBold) {
        onboarding::applyTextStyle(title, onboarding::kLargeTitle, QFont::Bold);
    } else {
        onboarding::applyTextStyle(title, onboarding::kTitle, QFont::DemiBold);
    }
    column_->addWidget(title, 0, Qt::AlignHCenter);

    auto* description = new QLabel(content.description, this);
    description->setObjectName("stepDescription");
    description->setAlignment(Qt::AlignCenter);
    description->setTextFormat(Qt::PlainText);
    ui::makeSecondary(description);
    if (content.descriptionTitle3) onboarding::applyTextStyle(description, onboarding::kTitle3);
    column_->addWidget(description, 0, Qt::AlignHCenter);

    // The index just after the description. addRow inserts here and moves it on, so rows land
    // below the description, in the order added, and above the second stretch.
    rowsEnd_ = column_->count();
    column_->addStretch(1);
    // This spacing is the column's last item; addControl inserts at count() - 1 so it stays at the
    // bottom.
    column_->addSpacing(40);
}

void OnboardingStep::addRow(QWidget* row, Qt::Alignment alignment) {
    row->setParent(this);
    // Inserting at rowsEnd_ pushes the second stretch and every control down by one; only addRow
    // changes rowsEnd_.
    column_->insertWidget(rowsEnd_++, row, 0, alignment);
}

void OnboardingStep::addControl(QWidget* control, Qt::Alignment alignment) {
    control->setParent(this);
    // Before the 40-point foot.
    column_->insertWidget(column_->count() - 1, control, 0, alignment);
}

QPushButton* OnboardingStep::primaryButton(const QString& text, int minimumLabelWidth,
                                           std::function<void()> action) {
    auto* button = new QPushButton(text, this);
    ui::makeProminent(button);
    // A scale of 1.0 keeps the size and sets only the Medium weight.
    onboarding::applyTextStyle(button, 1.0, QFont::Medium);
    // The label's own width plus the button's padding on both sides.
    button->setMinimumWidth(minimumLabelWidth + 28);
    // The size hint is read after the font change, so the extra 8 pixels are added to the height
    // of the new font.
    button->setMinimumHeight(button->sizeHint().height() + 8);
    connect(button, &QPushButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    return button;
}

QPushButton* OnboardingStep::plainButton(const QString& text, std::function<void()> action) {
    auto* button = new QPushButton(text, this);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // In the secondary colour, with any alpha the palette gives it.
    const QColor ink = ui::secondaryTextColor(this);
    // Colour from the components of the secondary text colour. Hovering adds an underline, next to
    // the pointing-hand cursor.
    button->setStyleSheet(
        QStringLiteral(
            "QPushButton { border: none; padding: 4px 8px; color: rgba(%1, %2, %3, %4); }"
            "QPushButton:hover { text-decoration: underline; }")
            .arg(ink.red())
            .arg(ink.green())
            .arg(ink.blue())
            .arg(ink.alpha()));
    connect(button, &QPushButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    return button;
}

QWidget* OnboardingStep::grantedLabel(const QString& text) {
    auto* label = new QWidget(this);
    label->setObjectName("grantedLabel");
    auto* row = new QHBoxLayout(label);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(label);
    // The check is drawn at the style's small icon size and this widget's device pixel ratio.
    const int size = style()->pixelMetric(QStyle::PM_SmallIconSize);
    icon->setPixmap(
        onboarding::stepSymbol("checkmark.circle.fill", ui::kGreen, size, devicePixelRatioF()));
    row->addWidget(icon);
    auto* words = new QLabel(text, label);
    words->setObjectName("grantedText");
    onboarding::applyTextStyle(words, onboarding::kHeadline, QFont::DemiBold);
    // Green adjusted by readableTextColor for this label, set through setTextColor on both text
    // roles.
    setTextColor(words, ui::readableTextColor(ui::kGreen, words));
    row->addWidget(words);
    return label;
}

void OnboardingStep::setMainButton(QPushButton* button, bool returnPresses) {
    // The button must not be null. Passing false also clears a default flag set earlier on the
    // same button.
    mainButton_ = button;
    button->setDefault(returnPresses);
}

}  // namespace parlowen
