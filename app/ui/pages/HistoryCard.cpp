#include "HistoryCard.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

#include "PageSymbols.hpp"
#include "ui/ViewStyle.hpp"

namespace parlowen {

namespace {

// A caption label with a symbol in front, in the secondary colour.
QWidget* symbolLabel(const QString& symbol, const QString& text, const QString& name,
                     QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setObjectName(name);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* label = new QLabel(text, box);
    label->setObjectName(name + "Text");
    ui::makeSecondary(label, true);
    auto* icon = new QLabel(box);
    const int size = label->fontMetrics().height() - 2;
    icon->setPixmap(ui::pageSymbol(symbol, ui::secondaryTextColor(label)).pixmap(size, size));
    row->addWidget(icon);
    row->addWidget(label);
    return box;
}

QToolButton* iconButton(const QIcon& icon, const QString& tip, const QString& name,
                        QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(icon);
    ui::setTipAndName(button, tip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QString mediumDateShortTime(const QDateTime& time) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string locale = QLocale().name().toStdString();
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale(locale.c_str())));
    if (!format) return QLocale().toString(time.toLocalTime(), QLocale::ShortFormat);
    icu::UnicodeString text;
    format->format(static_cast<UDate>(time.toMSecsSinceEpoch()), text, status);
    if (U_FAILURE(status)) return QLocale().toString(time.toLocalTime(), QLocale::ShortFormat);
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

}  // namespace

QString HistoryCard::formattedDate(const std::string& createdAt) {
    const QString text = QString::fromStdString(createdAt);
    // An internet date-time: full date, full time, optional fraction, zone Z or ±hh:mm.
    static const QRegularExpression form(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$)"));
    if (!form.match(text).hasMatch()) return text;
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) return text;
    return mediumDateShortTime(time);
}

HistoryCard::HistoryCard(quorvale::core::Transcript transcript, std::function<void()> onDelete,
                         std::function<void()> onCopy, QWidget* parent)
    : QFrame(parent),
      transcript_(std::move(transcript)),
      onDelete_(std::move(onDelete)),
      onCopy_(std::move(onCopy)) {
    setObjectName("historyCard");
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    auto* text = new QLabel(QString::fromStdString(transcript_.text), this);
    text->setObjectName("transcriptText");
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(text);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(
        symbolLabel("calendar", formattedDate(transcript_.created_at), "dateLabel", this));
    row->addWidget(symbolLabel("text.word.spacing", tr("%1 words").arg(transcript_.word_count),
                               "wordsLabel", this));
    if (transcript_.model_name) {
        row->addWidget(symbolLabel("cpu", QString::fromStdString(*transcript_.model_name),
                                   "modelLabel", this));
    }
    row->addStretch(1);
    auto* copy = iconButton(ui::pageSymbol("doc.on.doc", palette().color(QPalette::ButtonText)),
                            tr("Copy to clipboard"), "copyButton", this);
    connect(copy, &QToolButton::clicked, this, [this] {
        if (onCopy_) onCopy_();
    });
    row->addWidget(copy);
    auto* remove =
        iconButton(ui::pageSymbol("trash", ui::kRed), tr("Delete"), "deleteButton", this);
    connect(remove, &QToolButton::clicked, this, [this] {
        if (onDelete_) onDelete_();
    });
    row->addWidget(remove);
    layout->addLayout(row);
}

void HistoryCard::paintEvent(QPaintEvent* event) {
    // Drawn here rather than by a style sheet: a page of cards is rebuilt on every keystroke of
    // a search, and per-widget style sheets make that slow.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor border = palette().color(QPalette::Mid);
    border.setAlpha(60);
    p.setPen(QPen(border, 1));
    p.setBrush(palette().color(QPalette::Base));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    QFrame::paintEvent(event);
}

}  // namespace parlowen
