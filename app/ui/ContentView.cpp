#include "ContentView.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include "ui/Icons.hpp"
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

}  // namespace

ContentView::ContentView(TranscriptionViewModel& viewModel, ActiveModelManager& activeModelManager,
                         std::optional<NavigationItem> selectedItem, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), activeModelManager_(activeModelManager) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    layout->addWidget(splitter_);

    sidebar_ = new QTreeWidget(splitter_);
    // Rows with some air, like the desktop's own sidebars.
    sidebar_->setStyleSheet(QStringLiteral("QTreeWidget#sidebar { padding: 6px; }"));
    sidebar_->setItemDelegate(new SidebarDelegate(sidebar_));
    sidebar_->setIconSize(QSize(18, 18));
    sidebar_->setObjectName("sidebar");
    sidebar_->setHeaderHidden(true);
    sidebar_->setRootIsDecorated(false);
    sidebar_->setIndentation(8);
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setMinimumWidth(180);
    sidebar_->setMaximumWidth(250);
    sidebar_->setAutoFillBackground(true);
    sidebar_->setBackgroundRole(QPalette::Window);
    sidebar_->viewport()->setBackgroundRole(QPalette::Window);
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
            entry->setIcon(0, platform::ui::symbolIcon(QString::fromStdString(icon(item))));
            entry->setData(0, kItemRole, static_cast<int>(item));
            entry->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            rows_[item] = entry;
        }
        section->setExpanded(true);
    }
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

QWidget* ContentView::pageFor(NavigationItem item) {
    if (auto found = pages_.find(item); found != pages_.end()) return found->second;
    QWidget* page = nullptr;
    switch (item) {
        case NavigationItem::transcribe:
            page = new TranscriptionView(viewModel_, activeModelManager_, detail_);
            break;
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

void ContentView::showSelection() {
    detail_->setCurrentWidget(selectedItem_ ? pageFor(*selectedItem_) : noSelection_);
}

}  // namespace parlowen
