#include "HistoryCard.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QAbstractTextDocumentLayout>
#include <QDateTime>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>
#include <memory>

#include "PageSymbols.hpp"
#include "ui/FlowLayout.hpp"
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

// The transcript, selectable by mouse and keyboard. It wraps at word boundaries, and inside a
// word wider than the card anywhere: a label wraps only between words, and one long word would
// widen it, its card and every other card past the list. It is as tall as its text at its
// width and never scrolls itself; the text shown, copied and read out is the saved text.
class TranscriptText : public QTextEdit {
  public:
    TranscriptText(const QString& text, QWidget* parent) : QTextEdit(parent) {
        setReadOnly(true);
        setAcceptRichText(false);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setTabChangesFocus(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setLineWrapMode(QTextEdit::WidgetWidth);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        document()->setDocumentMargin(0);
        // Drawn on the card's own fill.
        viewport()->setAutoFillBackground(false);
        setPlainText(text);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
                this, [this] { updateGeometry(); });
    }

    bool hasHeightForWidth() const override { return true; }

    int heightForWidth(int width) const override {
        // At the width it has, the text's own layout; at another, a copy laid out there.
        if (width == viewport()->width() && document()->textWidth() == width)
            return static_cast<int>(std::ceil(document()->size().height()));
        if (!measure_ || measure_->defaultFont() != font()) {
            measure_.reset(document()->clone());
            measure_->setDefaultFont(font());
        }
        measure_->setTextWidth(width);
        return static_cast<int>(std::ceil(measure_->size().height()));
    }

    QSize sizeHint() const override {
        const int width = 40 * fontMetrics().averageCharWidth();
        return {width, heightForWidth(width)};
    }

    // As narrow as a few characters: the card, not the text, sets how wide it is.
    QSize minimumSizeHint() const override {
        return {4 * fontMetrics().averageCharWidth(), fontMetrics().lineSpacing()};
    }

  protected:
    // Nothing to scroll here: the list around it scrolls.
    void wheelEvent(QWheelEvent* event) override { event->ignore(); }

    // As a label does: a selection goes when the focus moves on, not when the window or a
    // menu takes it for a while.
    void focusOutEvent(QFocusEvent* event) override {
        QTextEdit::focusOutEvent(event);
        if (event->reason() == Qt::ActiveWindowFocusReason ||
            event->reason() == Qt::PopupFocusReason)
            return;
        QTextCursor cursor = textCursor();
        if (!cursor.hasSelection()) return;
        cursor.clearSelection();
        setTextCursor(cursor);
    }

  private:
    mutable std::unique_ptr<QTextDocument> measure_;
};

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

    auto* text = new TranscriptText(QString::fromStdString(transcript_.text), this);
    text->setObjectName("transcriptText");
    text->setAccessibleName(tr("Transcript"));
    layout->addWidget(text);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    // Goes on in a further line where the card is too narrow for it, so that the card never
    // needs more than the list's width; the buttons stay together on the right.
    auto* row = new ui::FlowLayout;
    row->setSpacing(12);
    row->setLineSpacing(6);
    row->addWidget(
        symbolLabel("calendar", formattedDate(transcript_.created_at), "dateLabel", this));
    row->addWidget(symbolLabel("text.word.spacing", tr("%1 words").arg(transcript_.word_count),
                               "wordsLabel", this));
    if (transcript_.model_name) {
        row->addWidget(symbolLabel("cpu", QString::fromStdString(*transcript_.model_name),
                                   "modelLabel", this));
    }
    row->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* copy = iconButton(ui::pageSymbol("doc.on.doc", palette().color(QPalette::ButtonText)),
                            tr("Copy to clipboard"), "copyButton", this);
    connect(copy, &QToolButton::clicked, this, [this] {
        if (onCopy_) onCopy_();
    });
    buttons->addWidget(copy);
    auto* remove =
        iconButton(ui::pageSymbol("trash", ui::kRed), tr("Delete"), "deleteButton", this);
    connect(remove, &QToolButton::clicked, this, [this] {
        if (onDelete_) onDelete_();
    });
    buttons->addWidget(remove);
    row->addLayout(buttons);
    layout->addLayout(row);
}

QSize HistoryCard::minimumSizeHint() const {
    // As narrow as its layout lets it be, but only as low as it is with room for one line of
    // text and one row below it, as a label's least height is one line. The list lays each card
    // out at its height for the list's width; a least height taken at the least width, with
    // every line wrapped, would add the difference below the last card for each card.
    return {QFrame::minimumSizeHint().width(), layout()->heightForWidth(QWIDGETSIZE_MAX)};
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
