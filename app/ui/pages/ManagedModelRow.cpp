/*
 * Builds and paints one model card. The constructor lays out the fixed parts: the symbol, the name
 * with its badge, the tagline, the size line, the problem line and an empty strip for controls.
 * setState fills these from a ManagedModel, picks the card's Display, and then has rebuildControls
 * replace everything in the strip with the widgets for that Display. setProgress changes only the
 * bar and percent label that the downloading Display creates, so it does nothing in any other
 * state. Clicks reach the page only through the onDownload, onActivate and onDelete callbacks, and
 * an empty callback is skipped.
 */
#include "ManagedModelRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "ui/ViewStyle.hpp"

namespace parlowen {

namespace {

// Used as both the x and y corner radius of the card's outline in paintEvent.
constexpr int kRadius = 10;
// How much green the active card and the badge lay over what is beneath them.
constexpr double kActiveCardTint = 0.08;
// 38/255 matches the alpha of 38 in the badge's stylesheet rgba, so the backgrounds checked for
// readable text are the ones the badge actually shows.
constexpr double kRecommendedBadgeTint = 38.0 / 255;

// The active card's fill, on the window or on a base-coloured list.
QColor activeCardFill(const QWidget* row, QPalette::ColorRole beneath) {
    // Stands for the colour that paintEvent's green fill, at alpha kActiveCardTint, gives over the
    // `beneath` role, so text colours can be checked against the active card.
    return ui::mixed(row->palette().color(beneath), ui::kGreen, kActiveCardTint);
}

// A lightning bolt, the Parakeet engine's mark, drawn as the desktop's icon sets lack one.
QPixmap boltPixmap(int size, const QColor& color) {
    // A transparent square of `size`, with a six-point polygon given as fractions of the side; for
    // example, size 24 puts the top point at (13.92, 0.48).
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // A double, so the fractional points keep their sub-pixel positions.
    const double s = size;
    const QPointF points[] = {{0.58 * s, 0.02 * s}, {0.18 * s, 0.56 * s}, {0.47 * s, 0.56 * s},
                              {0.40 * s, 0.98 * s}, {0.82 * s, 0.42 * s}, {0.53 * s, 0.42 * s}};
    painter.drawPolygon(points, 6);
    return pixmap;
}

}  // namespace

ManagedModelRow::Display ManagedModelRow::displayFor(const ManagedModel& model, bool isActive,
                                                     bool isDownloading, bool isActivating) {
    // The checks run in a fixed order. A model being downloaded shows progress even if it is also
    // activating or active, and activating wins over every downloaded state.
    if (isDownloading) return Display::downloading;
    if (isActivating) return Display::activating;
    // A model that is not downloaded counts as damaged only when it carries problem text; with
    // empty text it is simply notDownloaded.
    if (!model.isDownloaded)
        return model.problem.empty() ? Display::notDownloaded : Display::damaged;
    return isActive ? Display::active : Display::inactive;
}

double ManagedModelRow::barFraction(double progress) {
    // NaN and infinities give 0. Other values are clamped, so 1.7 gives 1 and -0.2 gives 0.
    return std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
}

QString ManagedModelRow::percentText(double progress) {
    // Truncation means the label reaches "100%" only when the download is complete: 0.999 gives
    // 99.9, which becomes "99%". NaN gives "0%".
    return QString::number(static_cast<int>(std::trunc(barFraction(progress) * 100))) + "%";
}

ManagedModelRow::ManagedModelRow(QWidget* parent) : QFrame(parent) {
    setObjectName("modelRow");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);

    symbol_ = new QLabel(this);
    symbol_->setObjectName("engineSymbol");
    symbol_->setFixedWidth(26);
    symbol_->setAlignment(Qt::AlignCenter);
    row->addWidget(symbol_);

    auto* text = new QVBoxLayout();
    text->setSpacing(3);
    auto* nameLine = new QHBoxLayout();
    nameLine->setSpacing(6);
    name_ = new QLabel(this);
    name_->setObjectName("modelName");
    QFont headline = name_->font();
    headline.setWeight(QFont::DemiBold);
    name_->setFont(headline);
    nameLine->addWidget(name_);
    badge_ = new QLabel(tr("Recommended"), this);
    badge_->setObjectName("recommendedBadge");
    QFont badgeFont = badge_->font();
    badgeFont.setPointSizeF(badgeFont.pointSizeF() * 0.8);
    badgeFont.setWeight(QFont::DemiBold);
    badge_->setFont(badgeFont);
    // The text colour is a green that must read on each background the badge can sit on, each with
    // the badge's own tint: a plain card (Base), and an active card over Window and over Base.
    badge_->setStyleSheet(
        QString("QLabel#recommendedBadge { color: %1; background: rgba(%2, %3, "
                "%4, 38); border-radius: 7px; padding: 2px 6px; }")
            .arg(ui::readableTextColor(
                     ui::kGreen, this,
                     {ui::mixed(palette().color(QPalette::Base), ui::kGreen, kRecommendedBadgeTint),
                      ui::mixed(activeCardFill(this, QPalette::Window), ui::kGreen,
                                kRecommendedBadgeTint),
                      ui::mixed(activeCardFill(this, QPalette::Base), ui::kGreen,
                                kRecommendedBadgeTint)})
                     .name())
            .arg(ui::kGreen.red())
            .arg(ui::kGreen.green())
            .arg(ui::kGreen.blue()));
    nameLine->addWidget(badge_);
    nameLine->addStretch(1);
    text->addLayout(nameLine);
    tagline_ = new QLabel(this);
    tagline_->setObjectName("modelTagline");
    tagline_->setWordWrap(true);
    ui::makeSecondary(tagline_);
    text->addWidget(tagline_);
    meta_ = new QLabel(this);
    meta_->setObjectName("modelMeta");
    ui::makeSecondary(meta_, true);
    text->addWidget(meta_);
    // In the text colour, not a tint: a long message must read as well as the name.
    problem_ = new QWidget(this);
    auto* problemLine = new QHBoxLayout(problem_);
    problemLine->setContentsMargins(0, 4, 0, 0);
    problemLine->setSpacing(6);
    problemIcon_ = new QLabel(problem_);
    problemIcon_->setObjectName("problemIcon");
    problemLine->addWidget(problemIcon_, 0, Qt::AlignTop);
    problemText_ = new QLabel(problem_);
    problemText_->setObjectName("problemText");
    // Plain text, so the problem message is never read as markup.
    problemText_->setTextFormat(Qt::PlainText);
    problemText_->setWordWrap(true);
    problemText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    problemLine->addWidget(problemText_, 1);
    text->addWidget(problem_);
    row->addLayout(text, 1);

    // Holds only what rebuildControls puts into it; the rest of the card stays in place across
    // states.
    controls_ = new QWidget(this);
    controls_->setObjectName("rowControls");
    controlsLayout_ = new QHBoxLayout(controls_);
    controlsLayout_->setContentsMargins(0, 0, 0, 0);
    controlsLayout_->setSpacing(12);
    row->addWidget(controls_);
}

void ManagedModelRow::setState(const ManagedModel& model, bool isActive, bool isDownloading,
                               double downloadProgress, bool isActivating) {
    model_ = model;
    // display_ is set first, because isActive_, the problem line and rebuildControls all depend on
    // it.
    display_ = displayFor(model, isActive, isDownloading, isActivating);
    // Green only while the card says "Active": a deleted active model's card offers
    // "Download" and must not look active.
    isActive_ = display_ == Display::active;
    const bool parakeet = model.engine == TranscriptionEngineKind::parakeet;
    // Two thirds of the large icon size; a metric of 32 gives 21.
    const int size = style()->pixelMetric(QStyle::PM_LargeIconSize) * 2 / 3;
    const QColor tint = isActive_ ? ui::kGreen : ui::secondaryTextColor(this);
    symbol_->setPixmap(
        parakeet ? boltPixmap(size, tint)
                 : ui::tintedPixmap(ui::symbolIconOr("waveform", "audio-x-generic"), size, tint));
    name_->setText(QString::fromStdString(model.name));
    // The card itself holds the focus while it shows no button ("Activating…", "Active").
    setAccessibleName(name_->text());
    badge_->setVisible(model.recommended);
    tagline_->setText(QString::fromStdString(model.tagline));
    tagline_->setVisible(!model.tagline.empty());
    meta_->setText(QString::fromStdString(model.meta));
    problemText_->setText(QString::fromStdString(model.problem));
    const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize);
    // Dark enough to stand out as a mark (3:1) on the card.
    problemIcon_->setPixmap(
        ui::tintedPixmap(ui::symbolIconOr("exclamationmark.triangle", "warning"), iconSize,
                         ui::readableFill(ui::kOrange, palette().color(QPalette::Base), 3.0)));
    // Only while the card offers what mends it: not over a download or activation under way.
    problem_->setVisible(!model.problem.empty() &&
                         (display_ == Display::damaged || display_ == Display::inactive));
    // Runs after display_ is set, since it switches on display_ to choose the controls.
    rebuildControls(downloadProgress);
    // Repaint, because a change in isActive_ switches the card between the plain and the green
    // fill.
    update();
}

void ManagedModelRow::setProgress(double downloadProgress) {
    // Both pointers are set only by the downloading branch of rebuildControls and are reset on
    // each rebuild, so in any other state this returns at once.
    if (!downloadBar_ || !downloadPercent_) return;
    // The bar runs from 0 to 1000, which is tenths of a percent; for example, 0.4567 gives 457.
    downloadBar_->setValue(static_cast<int>(std::lround(barFraction(downloadProgress) * 1000)));
    downloadPercent_->setText(percentText(downloadProgress));
}

void ManagedModelRow::rebuildControls(double downloadProgress) {
    // Cleared before the old widgets go, so that setProgress can never reach a control queued for
    // deletion.
    downloadBar_ = nullptr;
    downloadPercent_ = nullptr;
    // takeAt(0) is repeated until it returns null, which empties the strip whatever it held.
    while (QLayoutItem* item = controlsLayout_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            // Hidden at once: it would show where it stood until it is deleted.
            old->hide();
            old->deleteLater();
        }
        // Frees the layout item itself; the widget it held is freed later by deleteLater.
        delete item;
    }
    auto caption = [this](const QString& text) {
        auto* label = new QLabel(text, controls_);
        ui::makeSecondary(label, true);
        return label;
    };
    auto downloadButton = [this](const QString& text) {
        auto* button =
            new QPushButton(ui::symbolIconOr("arrow.down.circle", "go-down"), text, controls_);
        button->setObjectName("downloadButton");
        ui::makeProminent(button);
        connect(button, &QPushButton::clicked, this, [this] {
            // The click does nothing if the page has not set onDownload.
            if (onDownload) onDownload();
        });
        return button;
    };
    switch (display_) {
        case Display::downloading: {
            downloadBar_ = new QProgressBar(controls_);
            downloadBar_->setObjectName("downloadBar");
            downloadBar_->setAccessibleName(tr("Download progress"));
            downloadBar_->setFixedWidth(80);
            downloadBar_->setTextVisible(false);
            // The same 0 to 1000 scale that setProgress writes to.
            downloadBar_->setRange(0, 1000);
            controlsLayout_->addWidget(downloadBar_);
            downloadPercent_ = caption(QString());
            downloadPercent_->setObjectName("downloadPercent");
            downloadPercent_->setMinimumWidth(36);
            controlsLayout_->addWidget(downloadPercent_);
            // Gives the new bar and label their first value straight away, rather than waiting for
            // the next tick.
            setProgress(downloadProgress);
            break;
        }
        case Display::activating: {
            auto* spinner = new QProgressBar(controls_);
            spinner->setObjectName("activatingSpinner");
            spinner->setAccessibleName(tr("Activating"));
            // A range of 0 to 0 makes Qt show a busy indicator in place of a filled bar.
            spinner->setRange(0, 0);
            spinner->setTextVisible(false);
            spinner->setFixedSize(40, 10);
            controlsLayout_->addWidget(spinner);
            auto* text = caption(tr("Activating…"));
            text->setObjectName("activatingText");
            controlsLayout_->addWidget(text);
            break;
        }
        case Display::notDownloaded: {
            controlsLayout_->addWidget(downloadButton(tr("Download")));
            break;
        }
        case Display::damaged:
        case Display::active:
        case Display::inactive: {
            // Damaged, active and inactive cards share the trash button added after this branch;
            // each one first gets its own leading control.
            if (display_ == Display::damaged) {
                // The file is replaced by a fresh download, or deleted.
                controlsLayout_->addWidget(downloadButton(tr("Download Again")));
            } else if (display_ == Display::active) {
                auto* active = new QLabel(controls_);
                active->setObjectName("activeLabel");
                const int size = style()->pixelMetric(QStyle::PM_SmallIconSize);
                // Green that reads on the active card's pale green.
                const QColor green = ui::readableTextColor(
                    ui::kGreen, this,
                    {activeCardFill(this, QPalette::Window), activeCardFill(this, QPalette::Base)});
                active->setText(
                    QString("<span style=\"color:%1\">%2</span>").arg(green.name(), tr("Active")));
                auto* icon = new QLabel(controls_);
                icon->setObjectName("activeIcon");
                icon->setPixmap(ui::tintedPixmap(
                    ui::symbolIconOr("checkmark.circle.fill", "checkmark"), size, green));
                auto* pair = new QWidget(controls_);
                auto* pairLayout = new QHBoxLayout(pair);
                pairLayout->setContentsMargins(0, 0, 0, 0);
                pairLayout->setSpacing(4);
                pairLayout->addWidget(icon);
                pairLayout->addWidget(active);
                controlsLayout_->addWidget(pair);
            } else {
                auto* button = new QPushButton(tr("Activate"), controls_);
                button->setObjectName("activateButton");
                ui::makeProminent(button, ui::kGreen);
                connect(button, &QPushButton::clicked, this, [this] {
                    if (onActivate) onActivate();
                });
                controlsLayout_->addWidget(button);
            }
            // Delete is offered only on these three displays, not on notDownloaded, downloading or
            // activating cards.
            auto* trash = new QToolButton(controls_);
            trash->setObjectName("deleteButton");
            trash->setAutoRaise(true);
            ui::setTipAndName(trash, tr("Delete model"));
            const int size = style()->pixelMetric(QStyle::PM_SmallIconSize);
            trash->setIcon(
                QIcon(ui::tintedPixmap(ui::symbolIconOr("trash", "edit-delete"), size, ui::kRed)));
            connect(trash, &QToolButton::clicked, this, [this] {
                if (onDelete) onDelete();
            });
            controlsLayout_->addWidget(trash);
            break;
        }
    }
}

void ManagedModelRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel stroke on pixel centres, so it is neither blurred nor
    // clipped at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, kRadius, kRadius);
    QColor fill = palette().color(QPalette::Base);
    QColor stroke = palette().color(QPalette::Mid);
    stroke.setAlphaF(0.6);
    // The active fill is green at alpha kActiveCardTint, the same blend that activeCardFill
    // assumes when colours are picked for the badge and the "Active" label.
    if (isActive_) {
        fill = ui::kGreen;
        fill.setAlphaF(kActiveCardTint);
        stroke = ui::kGreen;
        stroke.setAlphaF(0.45);
    }
    painter.fillPath(path, fill);
    painter.setPen(QPen(stroke, 1));
    painter.drawPath(path);
}

}  // namespace parlowen
