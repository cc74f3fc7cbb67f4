/*
 * Draws one model as a rounded card and lets the user start or cancel its download. The static
 * helpers turn a progress value and a model's size into the bar position and the text lines. The
 * constructor picks one of two layouts by isDownloading, and only the downloading layout creates
 * bar_ and percent_. setProgress then updates those two widgets in place and does nothing on a
 * card built with a Download button. The callbacks go into the buttons' lambdas, which skip an
 * empty function.
 */
#include "OnboardingModelCard.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "ui/ViewStyle.hpp"
#include "ui/onboarding/OnboardingStep.hpp"

namespace parlowen {

double OnboardingModelCard::barFraction(double progress) {
    // NaN, both infinities and anything at or below 0 give 0, so even +infinity shows an empty
    // bar. Values above 1 are capped, for example 1.3 gives 1.0.
    if (!std::isfinite(progress) || progress <= 0) return 0;
    return std::min(progress, 1.0);
}

QString OnboardingModelCard::progressText(double progress) {
    // The percentage is truncated after scaling: 0.999 gives 99, so 100% shows only at a fraction
    // of 1 or more.
    return tr("Downloading... %1%").arg(static_cast<int>(std::trunc(barFraction(progress) * 100)));
}

QString OnboardingModelCard::sizeLine(const quorvale::core::ModelInfoWithStatus& model) {
    // The size is divided by 1048576 (1024 × 1024), then followed by a bullet and the file name.
    return QString::number(model.size / 1048576) + QString::fromUtf8(" MB \u2022 ") +
           QString::fromStdString(model.file_name);
}

OnboardingModelCard::OnboardingModelCard(const quorvale::core::ModelInfoWithStatus& model,
                                         bool isDownloading, double progress,
                                         std::function<void()> onDownload,
                                         std::function<void()> onCancel, QWidget* parent)
    : QFrame(parent) {
    setObjectName("modelCard");
    setMaximumWidth(maximumCardWidth);
    // Equal minimum and maximum fix the width. ModelDownloadStep's error label uses the same
    // constant so the two line up.
    setMinimumWidth(maximumCardWidth);
    auto* column = new QVBoxLayout(this);
    // The style's left layout margin, used on all four sides.
    const int inset = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(12);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    auto* description = new QLabel(QString::fromStdString(model.description), this);
    description->setObjectName("modelDescription");
    description->setTextFormat(Qt::PlainText);
    onboarding::applyTextStyle(description, onboarding::kHeadline, QFont::DemiBold);
    texts->addWidget(description);
    auto* size = new QLabel(sizeLine(model), this);
    size->setObjectName("modelSize");
    size->setTextFormat(Qt::PlainText);
    ui::makeSecondary(size, true);
    texts->addWidget(size);
    column->addLayout(texts);

    if (isDownloading) {
        bar_ = new QProgressBar(this);
        bar_->setObjectName("downloadBar");
        bar_->setAccessibleName(tr("Download progress"));
        bar_->setTextVisible(false);
        // The range 0–1000 gives the bar tenths of a percent. setProgress rounds to that range
        // while the text truncates: 0.4256 gives a bar value of 426 and the text 42%.
        bar_->setRange(0, 1000);
        column->addWidget(bar_);
        auto* row = new QHBoxLayout();
        percent_ = new QLabel(this);
        percent_->setObjectName("downloadPercent");
        ui::makeSecondary(percent_, true);
        row->addWidget(percent_);
        // This call comes after bar_ and percent_ exist, because setProgress returns early while
        // either is null.
        setProgress(progress);
        row->addStretch(1);
        auto* cancel = new QPushButton(tr("Cancel"), this);
        cancel->setObjectName("cancelDownload");
        cancel->setFlat(true);
        cancel->setCursor(Qt::PointingHandCursor);
        // A flat button with a style-sheet colour, so the text shows in the readable shade of red
        // and there is no border.
        cancel->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 4px; "
                                             "color: %1; }")
                                  .arg(ui::readableTextColor(ui::kRed, this).name()));
        connect(cancel, &QPushButton::clicked, this, [action = std::move(onCancel)] {
            if (action) action();
        });
        row->addWidget(cancel);
        column->addLayout(row);
    } else {
        auto* download =
            new QPushButton(ui::symbolIconOr("arrow.down.circle", "go-down"), tr("Download"), this);
        download->setObjectName("downloadButton");
        ui::makeProminent(download);
        connect(download, &QPushButton::clicked, this, [action = std::move(onDownload)] {
            if (action) action();
        });
        column->addWidget(download);
    }
}

void OnboardingModelCard::setProgress(double progress) {
    if (!bar_ || !percent_) return;
    bar_->setValue(static_cast<int>(std::lround(barFraction(progress) * 1000)));
    percent_->setText(progressText(progress));
}

// Replaces QFrame's painting: only a rounded rectangle of radius 12 is filled, in the palette's
// Base colour, and no frame is drawn.
void OnboardingModelCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(path, palette().color(QPalette::Base));
}

}  // namespace parlowen
