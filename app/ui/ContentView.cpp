#include "ContentView.hpp"

#include <QApplication>
#include <QHBoxLayout>

#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <algorithm>

#include "ui/DoubleClickGuard.hpp"
#include "ui/FocusRing.hpp"
#include "ui/Icons.hpp"
#include "ui/ScrollToFocus.hpp"
#include "ui/TabOrder.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/pages/DebugLogView.hpp"
#include "ui/pages/HistoryView.hpp"
#include "ui/pages/ModelsView.hpp"
#include "ui/pages/TranscriptionView.hpp"
#include "ui/settings/SettingsView.hpp"
#include "ui/settings/UpdaterKey.hpp"

namespace parlowen {

namespace {

constexpr int kItemRole = Qt::UserRole + 1;

class SidebarDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // Section headers get room above them, pages a comfortable row height.
        size.setHeight(size.height() + (index.parent().isValid() ? 8 : 12));
        return size;
    }
};

// The page list: a click selects a page or nothing changes. Qt's single selection clears
// itself on a click on a heading, below the rows or on the selected row with Ctrl, and would
// leave the content without a page. A heading never becomes the current row either, which
// would frame it like a page: whatever moves the current row there (a click, the type-ahead
// search, a focus arriving) is turned back, the arrow keys step over it, and a double click
// does not fold its section away.
class Sidebar : public QTreeWidget {
  public:
    explicit Sidebar(QWidget* parent) : QTreeWidget(parent) { setExpandsOnDoubleClick(false); }

  protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override {
        QModelIndex index = QTreeWidget::moveCursor(action, modifiers);
        const bool up = action == MoveUp || action == MovePrevious || action == MovePageUp ||
                        action == MoveHome;
        while (isHeading(index)) index = up ? indexAbove(index) : indexBelow(index);
        return index.isValid() ? index : currentIndex();
    }

    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override {
        if (!isHeading(current)) {
            QTreeWidget::currentChanged(current, previous);
            return;
        }
        // Back to the page the row came from, else the selected page, else the first page.
        QModelIndex page = previous;
        if (!page.isValid() || isHeading(page)) page = selectionModel()->selectedIndexes().value(0);
        if (!page.isValid()) page = indexBelow(current);
        if (page.isValid() && !isHeading(page))
            selectionModel()->setCurrentIndex(page, QItemSelectionModel::NoUpdate);
    }

    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override {
        const auto command = QTreeWidget::selectionCommand(index, event);
        if (!(index.flags() & Qt::ItemIsSelectable) ||
            (command & (QItemSelectionModel::Deselect | QItemSelectionModel::Toggle)))
            return QItemSelectionModel::NoUpdate;
        return command;
    }

  private:
    static bool isHeading(const QModelIndex& index) {
        return index.isValid() && !(index.flags() & Qt::ItemIsSelectable);
    }
};

}  // namespace

ContentView::ContentView(TranscriptionViewModel& viewModel, ActiveModelManager& activeModelManager,
                         std::optional<NavigationItem> selectedItem, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), activeModelManager_(activeModelManager) {
    ui::FocusRing::install();
    ui::ScrollToFocus::install();
    ui::DoubleClickGuard::install();
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    layout->addWidget(splitter_);

    sidebar_ = new Sidebar(splitter_);
    // Rows with some air, like the desktop's own sidebars.
    sidebar_->setStyleSheet(QStringLiteral("QTreeWidget#sidebar { padding: 6px; }"));
    sidebar_->setItemDelegate(new SidebarDelegate(sidebar_));
    sidebar_->setIconSize(QSize(18, 18));
    sidebar_->setObjectName("sidebar");
    sidebar_->setAccessibleName(tr("Sidebar"));
    sidebar_->setHeaderHidden(true);
    sidebar_->setRootIsDecorated(false);
    sidebar_->setIndentation(8);
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setAutoFillBackground(true);
    sidebar_->setBackgroundRole(QPalette::Window);
    sidebar_->viewport()->setBackgroundRole(QPalette::Window);
    {
        // The desktop's highlight, darkened only as far as the row's text needs to read on it
        // at 4.5:1 (white on many themes' blue falls short).
        QPalette palette = sidebar_->palette();
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            const QColor fill = ui::readableFill(palette.color(group, QPalette::Highlight),
                                                 palette.color(group, QPalette::HighlightedText));
            palette.setColor(group, QPalette::Highlight, QColor(fill.rgb()));  // as drawn
        }
        sidebar_->setPalette(palette);
    }
    for (auto category : allNavigationCategories) {
        auto* section = new QTreeWidgetItem(sidebar_);
        section->setText(0, QString::fromStdString(toRawValue(category)));
        section->setFlags(Qt::ItemIsEnabled);
        QFont font = sidebar_->font();
        font.setWeight(QFont::DemiBold);
        font.setPointSizeF(font.pointSizeF() * 0.9);
        section->setFont(0, font);
        section->setForeground(0, ui::secondaryTextColor(sidebar_));
        for (auto item : items(category)) {
            auto* entry = new QTreeWidgetItem(section);
            entry->setText(0, QString::fromStdString(toRawValue(item)));
            // On the selected row the symbol takes the row's text colour: the theme's dark
            // symbol is lost on the highlight. Elsewhere it keeps its own colours where they
            // stand out from the sidebar; a grey symbol made for light windows is lightened
            // on a dark one.
            const QIcon symbol = platform::ui::symbolIcon(QString::fromStdString(icon(item)));
            QIcon rowIcon = symbol;
            if (!symbol.isNull()) {
                const int size = sidebar_->iconSize().height();
                const qreal ratio = sidebar_->devicePixelRatioF();
                rowIcon = QIcon();
                rowIcon.addPixmap(ui::readableIconPixmap(symbol, size, sidebar_, ratio),
                                  QIcon::Normal);
                rowIcon.addPixmap(
                    ui::tintedPixmap(symbol, size,
                                     sidebar_->palette().color(QPalette::HighlightedText), ratio),
                    QIcon::Selected);
            }
            entry->setIcon(0, rowIcon);
            entry->setData(0, kItemRole, static_cast<int>(item));
            entry->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            rows_[item] = entry;
        }
        section->setExpanded(true);
    }
    // One width for every page: a splitter would hand the sidebar whatever the current page
    // leaves over, and the content would jump when pages change. Wide enough for the longest
    // name with its icon.
    int widest = 0;
    for (const auto& [item, row] : rows_)
        widest = std::max(widest, sidebar_->fontMetrics().horizontalAdvance(row->text(0)));
    sidebar_->setFixedWidth(std::clamp(widest + sidebar_->iconSize().width() + 72, 200, 250));
    connect(sidebar_, &QTreeWidget::itemSelectionChanged, this, [this] {
        const auto selected = sidebar_->selectedItems();
        std::optional<NavigationItem> item;
        if (!selected.isEmpty() && selected.front()->data(0, kItemRole).isValid())
            item = static_cast<NavigationItem>(selected.front()->data(0, kItemRole).toInt());
        if (item == selectedItem_) return;
        selectedItem_ = item;
        showSelection();
        emit selectedItemChanged();
    });

    detail_ = new QStackedWidget(splitter_);
    detail_->setObjectName("detail");
    auto* none = new QLabel(tr("Select an item"), detail_);
    none->setObjectName("noSelection");
    none->setAlignment(Qt::AlignCenter);
    ui::makeSecondary(none);
    noSelection_ = none;
    detail_->addWidget(noSelection_);

    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({200, 600});
    setSelectedItem(selectedItem);
}

void ContentView::setSelectedItem(std::optional<NavigationItem> item) {
    if (item) {
        rows_.at(*item)->setSelected(true);
        sidebar_->setCurrentItem(rows_.at(*item));
    } else {
        sidebar_->clearSelection();
    }
    selectedItem_ = item;
    showSelection();
}

QWidget* ContentView::currentPage() const { return detail_->currentWidget(); }

QSize ContentView::minimumSizeHint() const {
    return QWidget::minimumSizeHint().expandedTo(QSize(minimumWidth, minimumHeight));
}

QWidget* ContentView::pageFor(NavigationItem item) {
    if (auto found = pages_.find(item); found != pages_.end()) return found->second;
    QWidget* page = nullptr;
    switch (item) {
        case NavigationItem::transcribe: {
            auto* transcribe = new TranscriptionView(viewModel_, activeModelManager_, detail_);
            connect(transcribe, &TranscriptionView::showModelsRequested, this,
                    [this] { setSelectedItem(NavigationItem::models); });
            page = transcribe;
            break;
        }
        case NavigationItem::history:
            page = new HistoryView(viewModel_, detail_);
            break;
        case NavigationItem::debugLog:
            page = new DebugLogView({}, detail_);
            break;
        case NavigationItem::models:
            page = new ModelsView(viewModel_, activeModelManager_, nullptr, detail_);
            break;
        case NavigationItem::general:
            page = new SettingsView(viewModel_, environmentUpdater(detail_), detail_);
            break;
    }
    page->setObjectName(QString::fromStdString(toRawValue(item)));
    detail_->addWidget(page);
    pages_[item] = page;
    return page;
}

bool ContentView::focusNextPrevChild(bool next) {
    // Tab and Shift+Tab from anywhere in the window come here: the sidebar, then the page's
    // stops in reading order, and round again.
    std::vector<QWidget*> stops;
    if (sidebar_->isEnabled()) stops.push_back(sidebar_);
    for (QWidget* stop : ui::tabStopsInReadingOrder(currentPage())) stops.push_back(stop);
    // The stop that holds the focus, or holds the widget that has it.
    auto at = stops.end();
    for (QWidget* w = QApplication::focusWidget(); w && at == stops.end(); w = w->parentWidget())
        at = std::find(stops.begin(), stops.end(), w);
    if (at == stops.end() || stops.size() < 2) return QWidget::focusNextPrevChild(next);
    const auto count = static_cast<std::ptrdiff_t>(stops.size());
    const auto index = ((at - stops.begin()) + (next ? 1 : count - 1)) % count;
    stops[static_cast<std::size_t>(index)]->setFocus(next ? Qt::TabFocusReason
                                                          : Qt::BacktabFocusReason);
    return true;
}

void ContentView::showSelection() {
    QWidget* shown = selectedItem_ ? pageFor(*selectedItem_) : noSelection_;
    // The stack asks for the room of the largest page it holds, shown or not: a page opened once
    // would hold the window at its size for the rest of the session. Only the page shown counts.
    for (int i = 0; i < detail_->count(); ++i) {
        QWidget* page = detail_->widget(i);
        const auto policy = page == shown ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        page->setSizePolicy(policy, policy);
    }
    detail_->setCurrentWidget(shown);
}

}  // namespace parlowen
