#include "HistoryView.hpp"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "HistoryCard.hpp"
#include "PageSymbols.hpp"
#include "ui/DoubleClickGuard.hpp"
#include "ui/ErrorBanner.hpp"
#include "ui/TabOrder.hpp"
#include "ui/TranscriptionViewModel.hpp"
#include "ui/ViewStyle.hpp"
#include "workspace/Workspace.hpp"

namespace parlowen {

using quorvale::core::Transcript;

HistoryView::HistoryView(TranscriptionViewModel& viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
    // A delete moves the next card up under the pointer, where a double-click's second press
    // would delete it too.
    ui::DoubleClickGuard::install();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildHeader();
    // A delete or clear that failed (a read-only folder, say) says so here, where it was asked;
    // so does the notice that the history file was moved aside, with the entries kept.
    errorBanner_ = new ui::ErrorBanner([this] { viewModel_.dismissError(); }, this);
    {
        auto* holder = new QWidget(this);
        auto* row = new QHBoxLayout(holder);
        const int side = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
        row->setContentsMargins(side, 0, side, 8);
        row->addWidget(errorBanner_);
        layout->addWidget(holder);
        connect(&viewModel_, &TranscriptionViewModel::errorChanged, holder, [this, holder] {
            showError();
            holder->setVisible(!errorBanner_->isHidden());
        });
        showError();
        holder->setVisible(!errorBanner_->isHidden());
    }
    buildSearchRow();
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    buildContent();

    connect(&viewModel_, &TranscriptionViewModel::historyChanged, this, [this] {
        rebuildCards();
        refresh();
    });
    connect(&viewModel_, &TranscriptionViewModel::historyCountChanged, this, &HistoryView::refresh);
    connect(&viewModel_, &TranscriptionViewModel::isLoadingHistoryChanged, this,
            &HistoryView::refresh);
    rebuildCards();
    refresh();
}

void HistoryView::buildHeader() {
    auto* header = new QWidget(this);
    header->setObjectName("header");
    auto* row = new QHBoxLayout(header);
    auto* title = new QLabel(tr("History"), header);
    title->setObjectName("title");
    ui::makeTitle(title);
    row->addWidget(title);
    countLabel_ = new QLabel(header);
    countLabel_->setObjectName("historyCount");
    ui::makeSecondary(countLabel_);
    row->addWidget(countLabel_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    clearAll_ = new QPushButton(tr("Clear All"), header);
    clearAll_->setObjectName("clearAllButton");
    clearAll_->setFlat(true);
    clearAll_->setCursor(Qt::PointingHandCursor);
    QPalette p = clearAll_->palette();
    // Red dark enough to read on the window (4.5:1).
    p.setColor(QPalette::ButtonText, ui::readableFill(ui::kRed, p.color(QPalette::Window)));
    clearAll_->setPalette(p);
    connect(clearAll_, &QPushButton::clicked, this, &HistoryView::askToClear);
    row->addWidget(clearAll_);
    static_cast<QVBoxLayout*>(layout())->addWidget(header);
}

void HistoryView::buildSearchRow() {
    auto* outer = new QWidget(this);
    auto* outerRow = new QHBoxLayout(outer);
    const int side = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    outerRow->setContentsMargins(side, 0, side, 8);
    auto* field = new QFrame(outer);
    field->setObjectName("searchBox");
    const QColor base = palette().color(QPalette::Base);
    const QColor border = palette().color(QPalette::Mid);
    field->setStyleSheet(QStringLiteral("QFrame#searchBox { background-color: %1; border: 1px "
                                        "solid rgba(%2, %3, %4, 90); border-radius: 8px; }")
                             .arg(base.name())
                             .arg(border.red())
                             .arg(border.green())
                             .arg(border.blue()));
    auto* row = new QHBoxLayout(field);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(6);
    auto* icon = new QLabel(field);
    const int size = fontMetrics().height();
    icon->setPixmap(
        ui::pageSymbol("magnifyingglass", ui::secondaryTextColor(this)).pixmap(size, size));
    row->addWidget(icon);
    searchField_ = new QLineEdit(field);
    searchField_->setObjectName("searchField");
    ui::setPlaceholderAndName(searchField_, tr("Search transcriptions..."));
    searchField_->setFrame(false);
    searchField_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    row->addWidget(searchField_, 1);
    // Searches as the user types: every change, and Return, asks for the first page.
    connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        viewModel_.searchHistory(text.toStdString(), 0);
        refresh();
    });
    connect(searchField_, &QLineEdit::returnPressed, this,
            [this] { viewModel_.searchHistory(searchField_->text().toStdString(), 0); });
    clearSearch_ = new QToolButton(field);
    clearSearch_->setObjectName("clearSearchButton");
    clearSearch_->setAutoRaise(true);
    clearSearch_->setIcon(ui::pageSymbol("xmark.circle.fill", ui::secondaryTextColor(this)));
    ui::setTipAndName(clearSearch_, tr("Clear"));
    clearSearch_->setCursor(Qt::PointingHandCursor);
    // Same height as the field, and its room kept while hidden, so the row never jumps.
    const int button = searchField_->sizeHint().height();
    clearSearch_->setFixedSize(button, button);
    QSizePolicy policy = clearSearch_->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    clearSearch_->setSizePolicy(policy);
    connect(clearSearch_, &QToolButton::clicked, this, &HistoryView::clearSearch);
    row->addWidget(clearSearch_);
    outerRow->addWidget(field);
    static_cast<QVBoxLayout*>(layout())->addWidget(outer);
}

void HistoryView::buildContent() {
    content_ = new QStackedWidget(this);
    content_->setObjectName("content");

    emptyState_ = new QWidget(content_);
    emptyState_->setObjectName("emptyState");
    auto* empty = new QVBoxLayout(emptyState_);
    empty->setSpacing(12);
    empty->addStretch(1);
    emptyIcon_ = new QLabel(emptyState_);
    emptyIcon_->setObjectName("emptyIcon");
    emptyIcon_->setAlignment(Qt::AlignCenter);
    empty->addWidget(emptyIcon_);
    emptyTitle_ = new QLabel(emptyState_);
    emptyTitle_->setObjectName("emptyTitle");
    emptyTitle_->setAlignment(Qt::AlignCenter);
    ui::makeSecondary(emptyTitle_);
    QFont titleFont = emptyTitle_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    emptyTitle_->setFont(titleFont);
    empty->addWidget(emptyTitle_);
    emptySubtitle_ = new QLabel(emptyState_);
    emptySubtitle_->setObjectName("emptySubtitle");
    emptySubtitle_->setAlignment(Qt::AlignCenter);
    ui::makeSecondary(emptySubtitle_, true);
    empty->addWidget(emptySubtitle_);
    empty->addStretch(1);
    content_->addWidget(emptyState_);

    scroll_ = new QScrollArea(content_);
    scroll_->setObjectName("cardScroll");
    scroll_->setFocusPolicy(Qt::NoFocus);  // Tab goes from the search to the first card
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* container = new QWidget(scroll_);
    container->setObjectName("cardList");
    cardList_ = new QVBoxLayout(container);
    cardList_->setSpacing(12);
    auto* moreRow = new QHBoxLayout;
    moreRow->setContentsMargins(0, 8, 0, 8);
    loadMore_ = new QPushButton(tr("Load More"), container);
    loadMore_->setObjectName("loadMoreButton");
    connect(loadMore_, &QPushButton::clicked, this, &HistoryView::loadMore);
    moreRow->addStretch(1);
    moreRow->addWidget(loadMore_);
    moreRow->addStretch(1);
    cardList_->addLayout(moreRow);
    cardList_->addStretch(1);
    scroll_->setWidget(container);
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &HistoryView::buildVisibleCards);
    // The range changes once the cards built have their place (or a new width changes their
    // height): the end of what is built may be in view then.
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &HistoryView::buildVisibleCards);
    // The visible area gets its real size only when the page is first shown, after the page's
    // own resize: cards built for the size before would leave the rest unreachable, with no
    // bar to scroll and nothing that builds more.
    scroll_->viewport()->installEventFilter(this);
    content_->addWidget(scroll_);
    static_cast<QVBoxLayout*>(layout())->addWidget(content_, 1);
}

void HistoryView::showError() {
    const auto& error = viewModel_.error();
    errorBanner_->setMessage(error && (TranscriptionViewModel::isHistoryFailure(*error) ||
                                       TranscriptionViewModel::isHistoryNotice(*error))
                                 ? QString::fromStdString(*error)
                                 : QString());
}

QString HistoryView::searchText() const { return searchField_->text(); }

void HistoryView::setSearchText(const QString& text) { searchField_->setText(text); }

std::vector<HistoryCard*> HistoryView::cards() const { return order_; }

void HistoryView::loadMore() {
    const auto offset = static_cast<std::int32_t>(viewModel_.history().size());
    if (searchText().isEmpty()) {
        viewModel_.loadHistory(offset);
    } else {
        viewModel_.searchHistory(searchText().toStdString(), offset);
    }
}

void HistoryView::clearSearch() {
    // Emptying the field searches once (as any change does), and the button once more.
    searchField_->setText(QString());
    viewModel_.searchHistory(std::string(), 0);
}

void HistoryView::askToClear() {
    if (confirmation_) return;
    confirmation_ =
        new QMessageBox(QMessageBox::Warning, tr("Clear History"),
                        tr("This will delete all %1 transcriptions. This cannot be undone.")
                            .arg(viewModel_.historyCount()),
                        QMessageBox::NoButton, this);
    confirmation_->setObjectName("clearConfirmation");
    confirmation_->setText(tr("Clear History"));
    confirmation_->setInformativeText(
        tr("This will delete all %1 transcriptions. This cannot be undone.")
            .arg(viewModel_.historyCount()));
    auto* cancel = confirmation_->addButton(QMessageBox::Cancel);
    cancel->setObjectName("cancelClear");
    auto* clear = confirmation_->addButton(tr("Clear All"), QMessageBox::DestructiveRole);
    clear->setObjectName("confirmClear");
    confirmation_->setDefaultButton(cancel);
    ui::fitTitle(confirmation_);
    connect(confirmation_, &QMessageBox::finished, this, [this, clear](int) {
        const bool confirmed = confirmation_->clickedButton() == clear;
        confirmation_->deleteLater();
        confirmation_ = nullptr;
        if (confirmed) viewModel_.clearHistory();
    });
    confirmation_->open();
}

void HistoryView::refresh() {
    const auto& history = viewModel_.history();
    const bool searching = !searchText().isEmpty();
    countLabel_->setText(QStringLiteral("(%1)").arg(viewModel_.historyCount()));
    // A control hidden or disabled with the focus would hand it down the window's chain, to
    // wherever that leads. "Clear All" and the field's own clear button hand it to the field.
    QWidget* focus = window()->focusWidget();
    const bool showClearAll = !history.empty() && !searching;
    if ((focus == clearAll_ && !showClearAll) || (focus == clearSearch_ && !searching))
        searchField_->setFocus(Qt::OtherFocusReason);
    clearAll_->setVisible(showClearAll);
    clearSearch_->setVisible(searching);
    if (history.empty()) {
        const int size = 48;
        const QString symbol = searching ? "magnifyingglass" : "clock.arrow.circlepath";
        QColor colour = ui::secondaryTextColor(this);
        colour.setAlphaF(0.5);
        QPixmap icon(ui::pageSymbol(symbol, colour).pixmap(size, size));
        emptyIcon_->setPixmap(icon);
        emptyTitle_->setText(searching ? tr("No results found") : tr("No transcriptions yet"));
        emptySubtitle_->setText(searching ? tr("Try a different search term")
                                          : tr("Your transcription history will appear here"));
        content_->setCurrentWidget(emptyState_);
    } else {
        content_->setCurrentWidget(scroll_);
    }
    const bool loading = viewModel_.isLoadingHistory();
    if (loading && focus == loadMore_ && !order_.empty()) {
        // Disabled while its page loads, the button would hand the focus down the window's
        // chain. It waits on the last card, and the first card of the new page takes it.
        focusOnArrival_ = history.size();
        focusCard(order_.size() - 1, QString());
    }
    loadMore_->setVisible(static_cast<std::int64_t>(history.size()) < viewModel_.historyCount());
    loadMore_->setEnabled(!loading);
}

void HistoryView::rebuildCards() {
    // Taking cards out moves the focus and can scroll the list, which comes back here to
    // build cards: none is built until the list below is whole again.
    const QScopedValueRollback<bool> busy(busy_, true);
    const auto& history = viewModel_.history();
    std::map<std::int64_t, const Transcript*> wanted;
    for (const auto& t : history) wanted.emplace(t.id, &t);

    // The card that has the focus, to hand it on when its card goes.
    QWidget* focus = window()->focusWidget();
    std::optional<std::size_t> focusedAt;
    for (std::size_t i = 0; i < order_.size() && focus; ++i) {
        if (order_[i]->isAncestorOf(focus)) focusedAt = i;
    }
    const HistoryCard* focusedCard = focusedAt ? order_[*focusedAt] : nullptr;
    // Where it goes if it moves: the first card of a page "Load More" asked for, else the
    // card that takes the place of its own, to the control of the same name.
    const bool arrival = focusedAt && focusOnArrival_;
    const std::optional<std::size_t> focusTo = arrival ? focusOnArrival_ : focusedAt;
    const QString focusControl = focusedAt && !arrival ? focus->objectName() : QString();
    focusOnArrival_.reset();

    // Every shown card out of the list; those whose transcript is gone or changed are deleted
    // at the end, once nothing refers to them.
    std::vector<HistoryCard*> shown;
    shown.swap(order_);
    for (HistoryCard* card : shown) cardList_->removeWidget(card);
    std::vector<HistoryCard*> retired;
    for (auto it = cardsById_.begin(); it != cardsById_.end();) {
        const auto found = wanted.find(it->first);
        if (found == wanted.end() || !(it->second->transcript() == *found->second)) {
            retired.push_back(it->second);
            it = cardsById_.erase(it);
        } else {
            ++it;
        }
    }
    built_ = 0;
    buildCards(focusTo ? *focusTo + 1 : 0);
    // The focus goes to its new card before the old cards are hidden: a card hidden with the
    // focus would hand it down the window's chain, through every card hidden after it.
    const bool focusedCardShown =
        focusedCard && std::find(order_.begin(), order_.end(), focusedCard) != order_.end();
    if (focusTo && (arrival || !focusedCardShown)) focusCard(*focusTo, focusControl);
    for (HistoryCard* card : shown) {
        if (std::find(order_.begin(), order_.end(), card) == order_.end()) card->hide();
    }
    for (HistoryCard* card : retired) delete card;
    // The list may have been scrolled meanwhile.
    buildCards();
}

void HistoryView::buildVisibleCards() {
    // While the list changes (a card shown lays it out at once, which can move the bar), the
    // running change builds what is needed.
    if (!busy_) buildCards();
}

void HistoryView::buildCards(std::size_t atLeast) {
    const QScopedValueRollback<bool> busy(busy_, true);
    const auto& history = viewModel_.history();
    auto* bar = scroll_->verticalScrollBar();
    // The height the list takes at the view's width, as its layout will lay it out: the cards'
    // own heights for that width (a long text wraps to more lines in a narrow window), not
    // their size hints, which are made for another width.
    const auto builtHeight = [this] {
        QWidget* list = scroll_->widget();
        const int height = list->heightForWidth(scroll_->viewport()->width());
        return height >= 0 ? height : list->sizeHint().height();
    };
    for (int from = -1; from != bar->value();) {
        from = bar->value();
        const int viewport = std::max(scroll_->viewport()->height(), 200);
        // Room for the visible cards and one more screen below them.
        const int wantedHeight = from + 2 * viewport;
        while (built_ < history.size() && (builtHeight() < wantedHeight || built_ < atLeast)) {
            const Transcript& transcript = history[built_];
            HistoryCard* card = nullptr;
            if (auto found = cardsById_.find(transcript.id); found != cardsById_.end()) {
                card = found->second;
            } else {
                card = new HistoryCard(
                    transcript, [this, transcript] { viewModel_.deleteTranscript(transcript); },
                    [text = transcript.text] {
                        platform::workspace::setClipboardString(QString::fromStdString(text));
                    },
                    scroll_->widget());
                cardsById_.emplace(transcript.id, card);
            }
            cardList_->insertWidget(static_cast<int>(built_), card);
            order_.push_back(card);
            ++built_;
            card->show();
        }
    }
}

void HistoryView::focusCard(std::size_t place, const QString& control) {
    if (order_.empty()) {
        searchField_->setFocus(Qt::OtherFocusReason);
        return;
    }
    HistoryCard* card = order_[std::min(place, order_.size() - 1)];
    QWidget* target = control.isEmpty() ? nullptr : card->findChild<QWidget*>(control);
    if (!ui::takesTabFocus(target, window())) {
        const auto stops = ui::tabStopsInReadingOrder(card);
        target = stops.empty() ? card : stops.front();
    }
    target->setFocus(Qt::OtherFocusReason);
}

bool HistoryView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize) buildVisibleCards();
    return QWidget::eventFilter(watched, event);
}

}  // namespace parlowen
