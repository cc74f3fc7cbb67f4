#include "ViewStyle.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPushButton>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/Icons.hpp"

namespace parlowen::ui {

QColor mixed(const QColor& from, const QColor& to, double share) {
    return QColor::fromRgbF(
        static_cast<float>(from.redF() + (to.redF() - from.redF()) * share),
        static_cast<float>(from.greenF() + (to.greenF() - from.greenF()) * share),
        static_cast<float>(from.blueF() + (to.blueF() - from.blueF()) * share));
}

namespace {

// Where small text sits: the window first, fields and cards in the base colour, and cards
// tinted a tenth towards the text (notices, the active prompt).
std::vector<QColor> captionBackgrounds(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window);
    return {window, palette.color(QPalette::Base),
            mixed(window, palette.color(QPalette::WindowText), 0.1)};
}

// Whether `colour` stands out at `ratio` (4.5:1 for small text) from each of `backgrounds`.
bool readsOnAll(const QColor& colour, const std::vector<QColor>& backgrounds, double ratio = 4.5) {
    return std::all_of(backgrounds.begin(), backgrounds.end(),
                       [&](const QColor& b) { return contrastRatio(colour, b) >= ratio; });
}

// `tint` mixed away from the window's lightness, in steps of a hundredth, until it stands out
// at `ratio` where the captions are and on each of `alsoOn`. Mixing keeps the hue.
QColor standingOut(const QColor& tint, const QWidget* widget, std::initializer_list<QColor> alsoOn,
                   double ratio) {
    const QPalette& palette = widget->palette();
    const QColor window = palette.color(QPalette::Window);
    std::vector<QColor> backgrounds = captionBackgrounds(palette);
    backgrounds.insert(backgrounds.end(), alsoOn.begin(), alsoOn.end());
    const QColor away = contrastRatio(Qt::black, window) >= contrastRatio(Qt::white, window)
                            ? QColor(Qt::black)
                            : QColor(Qt::white);
    for (int step = 0; step <= 100; ++step) {
        const QColor colour = mixed(tint, away, step / 100.0);
        if (readsOnAll(colour, backgrounds, ratio)) return colour;
    }
    return away;
}

}  // namespace

QColor secondaryTextColor(const QWidget* widget) {
    // The text colour mixed into the window's, as the placeholder colour is (half of each),
    // but with as much text as small type needs to read at 4.5:1 wherever captions sit. The
    // placeholder colour itself measures about 3.9:1.
    const QPalette& palette = widget->palette();
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    const std::vector<QColor> backgrounds = captionBackgrounds(palette);
    for (double share = 0.5; share < 1.0; share += 0.02) {
        const QColor colour = mixed(window, text, share);
        if (readsOnAll(colour, backgrounds)) return colour;
    }
    return text;
}

void makeReadablePlaceholder(QWidget* field) {
    QPalette palette = field->palette();
    palette.setColor(QPalette::PlaceholderText, secondaryTextColor(field));
    field->setPalette(palette);
}

void setTipAndName(QWidget* control, const QString& tip) {
    control->setToolTip(tip);
    control->setAccessibleName(tip);
}

void setPlaceholderAndName(QLineEdit* field, const QString& placeholder) {
    field->setPlaceholderText(placeholder);
    makeReadablePlaceholder(field);
    QString name = placeholder;
    if (name.endsWith(QStringLiteral("..."))) name.chop(3);
    field->setAccessibleName(name);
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

namespace {
constexpr int kCardTintAlpha = 26;
}

void makeTintedCard(QFrame* frame, const QColor& tint) {
    if (frame->objectName().isEmpty()) frame->setObjectName("card");
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background-color: rgba(%2, %3, %4, %5); "
                                        "border-radius: 8px; }")
                             .arg(frame->objectName())
                             .arg(tint.red())
                             .arg(tint.green())
                             .arg(tint.blue())
                             .arg(kCardTintAlpha));
}

QColor tintedCardFill(const QWidget* widget, const QColor& tint) {
    return mixed(widget->palette().color(QPalette::Window), tint, kCardTintAlpha / 255.0);
}

double contrastRatio(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableFill(const QColor& fill, const QColor& text, double ratio) {
    const bool lightText = text.lightness() > 128;
    QColor out = fill;
    for (int step = 0; step < 40 && contrastRatio(out, text) < ratio; ++step) {
        out = lightText ? out.darker(104) : out.lighter(104);
    }
    return out;
}

QColor readableTextColor(const QColor& tint, const QWidget* widget,
                         std::initializer_list<QColor> alsoOn) {
    return standingOut(tint, widget, alsoOn, 4.5);
}

QColor readableMarkColor(const QColor& tint, const QWidget* widget,
                         std::initializer_list<QColor> alsoOn) {
    return standingOut(tint, widget, alsoOn, 3.0);
}

QPixmap readableIconPixmap(const QIcon& icon, int size, const QWidget* widget, qreal ratio) {
    const QPixmap pixmap = icon.pixmap(QSize(size, size), ratio);
    if (pixmap.isNull()) return pixmap;
    // The icon's strongest colour as it shows on the window: its edges, blended in, only
    // stand out less.
    const QColor window = widget->palette().color(QPalette::Window);
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    QColor strongest = window;
    double best = 1.0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            const QColor shown = mixed(window, QColor(pixel.rgb()), pixel.alphaF());
            if (const double r = contrastRatio(shown, window); r > best) {
                best = r;
                strongest = QColor(pixel.rgb());
            }
        }
    }
    if (best >= 3.0) return pixmap;
    return tintedPixmap(icon, size, readableMarkColor(strongest, widget), ratio);
}

void makeProminent(QPushButton* button, const QColor& tint) {
    // Filled like the desktop's default button, in the accent colour (or the tint), with
    // readable text and a visibly muted disabled state.
    const QPalette palette = button->palette();
    const QColor text = tint.isValid() ? QColor(Qt::white)
                                       : palette.color(QPalette::Active, QPalette::HighlightedText);
    const QColor fill = readableFill(
        tint.isValid() ? tint : palette.color(QPalette::Active, QPalette::Highlight), text);
    // Hovered and pressed move away from the text's lightness, so the text reads on them too.
    const bool lightText = text.lightness() > 128;
    const QColor hovered = lightText ? fill.darker(110) : fill.lighter(110);
    const QColor pressed = lightText ? fill.darker(120) : fill.lighter(120);
    const QColor disabledFill = palette.color(QPalette::Active, QPalette::Button).darker(106);
    const QColor disabledText = palette.color(QPalette::Disabled, QPalette::ButtonText);
    button->setStyleSheet(
        // No outline of the style's own inside the fill: the focus ring around the button
        // shows the keyboard focus, and a second frame inside it only crowds the text.
        QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3; "
                       "border-radius: 5px; padding: 4px 14px; outline: none; }"
                       "QPushButton:hover { background-color: %4; }"
                       "QPushButton:pressed { background-color: %7; }"
                       "QPushButton:disabled { background-color: %5; color: %6; "
                       "border-color: %5; }")
            .arg(fill.name(), text.name(), fill.darker(115).name(), hovered.name(),
                 disabledFill.name(), disabledText.name(), pressed.name()));
    // The icon in the text's colour: the theme's dark symbols vanish on the fill.
    if (!button->icon().isNull()) {
        const QIcon original = button->icon();
        const int size = button->iconSize().height();
        const qreal ratio = button->devicePixelRatioF();
        QIcon icon;
        icon.addPixmap(tintedPixmap(original, size, text, ratio), QIcon::Normal);
        icon.addPixmap(tintedPixmap(original, size, disabledText, ratio), QIcon::Disabled);
        button->setIcon(icon);
    }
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

int titleFitWidth(const QMessageBox* box) {
    // Title bars draw the title in a bold face, often larger; the buttons and the icon beside
    // it take about 160 pixels.
    QFont title = box->font();
    title.setBold(true);
    title.setPointSizeF(title.pointSizeF() * 1.15);
    return std::max(360, QFontMetrics(title).horizontalAdvance(box->windowTitle()) + 160);
}

void fitTitle(QMessageBox* box) {
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        grid->addItem(
            new QSpacerItem(titleFitWidth(box), 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
            grid->rowCount(), 0, 1, grid->columnCount());
    }
}

void explainNothingOpened(QWidget* parent, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Information, QObject::tr("Nothing to Open"), text,
                                QMessageBox::Ok, parent);
    box->setObjectName("nothingOpened");
    fitTitle(box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void openOrExplain(QWidget* parent, bool (*open)(), const QString& text) {
    if (!open()) explainNothingOpened(parent, text);
}

QString noSoundSettingsText() {
    return QObject::tr(
        "No sound settings tool was found (GNOME Settings or pavucontrol). "
        "Choose and unmute the microphone in your desktop's sound settings.");
}

void makeTitle(QLabel* label) {
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
}

}  // namespace parlowen::ui
