#include "DebugLogView.hpp"

#include <QAbstractListModel>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <optional>

#include "PageSymbols.hpp"
#include "ui/FlowLayout.hpp"
#include "ui/ViewStyle.hpp"
#include "workspace/Workspace.hpp"

namespace parlowen {

namespace {

constexpr int kTimeWidth = 90;
constexpr int kIconWidth = 16;
constexpr int kSpacing = 8;
constexpr int kMaxMessageLines = 3;

QColor levelColour(DebugLogLevel level) {
    switch (level) {
        case DebugLogLevel::debug:
            return QColor(142, 142, 147);
        case DebugLogLevel::info:
            return ui::kBlue;
        case DebugLogLevel::warning:
            return ui::kOrange;
        case DebugLogLevel::error:
            return ui::kRed;
    }
    return QColor(142, 142, 147);
}

QIcon levelIcon(DebugLogLevel level) {
    static std::map<DebugLogLevel, QIcon> icons;
    auto found = icons.find(level);
    if (found == icons.end())
        found = icons.emplace(level, ui::pageSymbol(levelSymbol(level), levelColour(level))).first;
    return found->second;
}

QFont captionFont(const QFont& base, bool monospaced) {
    QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : base;
    font.setPointSizeF(base.pointSizeF() * 0.85);
    return font;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

// The rows that pass the filter, as the list shows them. An entry becomes Qt text only when
// the list asks for it.
class DebugLogListModel : public QAbstractListModel {
  public:
    explicit DebugLogListModel(const DebugLogViewModel& vm, QObject* parent)
        : QAbstractListModel(parent), vm_(vm) {}

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(vm_.filteredEntries().size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) return {};
        switch (role) {
            case Qt::DisplayRole:
            case Qt::ToolTipRole:
                return QString::fromUtf8(vm_.entries().lines().message(entry(index.row())));
            default:
                return {};
        }
    }
    const DebugLogViewModel& viewModel() const { return vm_; }
    // The index in the view model's entries of the entry in list row `row`.
    std::size_t entry(int row) const { return vm_.filteredEntries()[static_cast<size_t>(row)]; }
    QString id(int row) const { return vm_.entries().id(entry(row)); }
    void reset() {
        beginResetModel();
        endResetModel();
    }

  private:
    const DebugLogViewModel& vm_;
};

namespace {

// One row: the time, the level's mark, the category on a tinted badge and the message in up to
// three lines. The row's height and its painting come from the same layout, so a row is as tall
// as the lines it draws.
class LogRowDelegate : public QStyledItemDelegate {
  public:
    LogRowDelegate(const DebugLogListModel& model, QObject* parent)
        : QStyledItemDelegate(parent), model_(model) {}

    // Runs for every row of the list: a message of printable ASCII that fits on one line is
    // measured by its length alone (each such character has the monospaced font's one advance,
    // a fraction of a pixel more than the rounded one); any other is laid out as it is painted.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const Metrics& m = metrics(option.font);
        const int width = rowWidth(option);
        const LogRow row = rowAt(index);
        const Geometry g = geometry(width, row.category, m);
        int lines = 1;
        const DebugLogRows& rows = model_.viewModel().entries();
        const std::size_t entry = model_.entry(index.row());
        const auto length = static_cast<qreal>(rows.messageLength(entry));
        const bool plain =
            rows.isAscii(entry) && std::all_of(row.message.cbegin(), row.message.cend(),
                                               [](QChar c) { return c.unicode() >= 0x20; });
        if (!plain || m.exactAdvance * length > g.messageWidth - 1) {
            lines = static_cast<int>(messageLines(row.message, m.monoFont, g.messageWidth).size());
        }
        return QSize(width, lines * m.mono.lineSpacing() + 8);
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        opt.text.clear();
        opt.icon = QIcon();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, p, widget);

        const Metrics& m = metrics(option.font);
        const LogRow row = rowAt(index);
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette& pal = option.palette;
        const QColor text = pal.color(selected ? QPalette::HighlightedText : QPalette::Text);
        const QColor secondary = selected || !widget ? text : ui::secondaryTextColor(widget);
        const QRect r = option.rect.adjusted(4, 4, -4, -4);
        const int lineHeight = m.mono.lineSpacing();
        const Geometry g = geometry(option.rect.width(), row.category, m);
        p->save();

        // Time.
        p->setFont(m.monoFont);
        p->setPen(secondary);
        p->drawText(QRect(r.left(), r.top(), kTimeWidth, lineHeight),
                    Qt::AlignLeft | Qt::AlignVCenter, row.time);
        int x = r.left() + kTimeWidth + kSpacing;

        // Level mark.
        const int iconSize = std::min(12, lineHeight);
        levelIcon(row.level).paint(
            p, QRect(x + (kIconWidth - iconSize) / 2, r.top() + (lineHeight - iconSize) / 2,
                     iconSize, iconSize));
        x += kIconWidth + kSpacing;

        // Category badge: elided only when it would leave the message too little room.
        p->setFont(m.captionFont);
        const QRect badge(x, r.top() + (lineHeight - m.caption.height() - 2) / 2, g.badgeWidth,
                          m.caption.height() + 2);
        QColor tint = pal.color(QPalette::PlaceholderText);
        tint.setAlphaF(0.15);
        p->setRenderHint(QPainter::Antialiasing);
        p->setPen(Qt::NoPen);
        p->setBrush(tint);
        p->drawRoundedRect(badge, 3, 3);
        p->setPen(text);
        p->drawText(badge, Qt::AlignCenter,
                    g.badgeWidth < g.wantedBadgeWidth
                        ? m.caption.elidedText(row.category, Qt::ElideMiddle, g.badgeWidth - 8)
                        : row.category);

        // Message: wrapped, at most three lines, the last one elided.
        p->setFont(m.monoFont);
        p->setPen(text);
        const int left = option.rect.left() + g.messageX;
        int y = r.top() + m.mono.ascent();
        for (const QString& line : messageLines(row.message, m.monoFont, g.messageWidth)) {
            p->drawText(QPoint(left, y), line);
            y += lineHeight;
        }
        p->restore();
    }

    // The lines the message is drawn in at `width`: wrapped at word boundaries (anywhere
    // when a word is longer than the line), at most three, the last one elided.
    static QStringList messageLines(const QString& message, const QFont& font, int width) {
        const QFontMetrics fm(font);
        QTextLayout layout(message, font);
        QTextOption textOption;
        textOption.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(textOption);
        layout.beginLayout();
        QStringList lines;
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            if (lines.size() + 1 == kMaxMessageLines) {
                lines << fm.elidedText(message.mid(line.textStart()).simplified(), Qt::ElideRight,
                                       width);
                break;
            }
            lines << message.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        if (lines.isEmpty()) lines << QString();
        return lines;
    }

  private:
    LogRow rowAt(const QModelIndex& index) const {
        return model_.viewModel().entries().row(model_.entry(index.row()));
    }

    // Fonts and metrics of the row texts, worked out once per base font: sizeHint runs for
    // every row of a long log.
    struct Metrics {
        QFont base;
        QFont monoFont;
        QFont captionFont;
        QFontMetrics mono{QFont()};
        QFontMetrics caption{QFont()};
        int monoAdvance = 0;
        qreal exactAdvance = 0;
    };
    const Metrics& metrics(const QFont& base) const {
        if (!metrics_ || metrics_->base != base) {
            const QFont mono = captionFont(base, true);
            const QFont caption = captionFont(base, false);
            metrics_ = Metrics{base, mono, caption, QFontMetrics(mono), QFontMetrics(caption), 0};
            metrics_->monoAdvance = metrics_->mono.horizontalAdvance(QLatin1Char('M'));
            metrics_->exactAdvance = QFontMetricsF(mono).horizontalAdvance(QLatin1Char('M'));
        }
        return *metrics_;
    }

    // Where the badge and the message go in a row `width` wide (row coordinates).
    struct Geometry {
        int wantedBadgeWidth = 0;
        int badgeWidth = 0;
        int messageX = 0;
        int messageWidth = 0;
    };
    static Geometry geometry(int width, const QString& category, const Metrics& m) {
        const int start = 4 + kTimeWidth + kSpacing + kIconWidth + kSpacing;
        const int end = width - 4;
        // The message keeps at least this much room; a longer category is elided to leave it.
        const int messageRoom = std::max(120, 24 * m.monoAdvance);
        const int wanted = m.caption.horizontalAdvance(category) + 8;
        const int badge = std::max(24, std::min(wanted, end - start - kSpacing - messageRoom));
        Geometry g;
        g.wantedBadgeWidth = wanted;
        g.badgeWidth = std::min(wanted, badge);
        g.messageX = start + g.badgeWidth + kSpacing;
        g.messageWidth = std::max(20, end - g.messageX);
        return g;
    }

    // The width rows are laid out at: the list's viewport, as the painted rows get it.
    static int rowWidth(const QStyleOptionViewItem& option) {
        if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget))
            return view->viewport()->width();
        return option.rect.width();
    }

    const DebugLogListModel& model_;
    mutable std::optional<Metrics> metrics_;
};

// The list of rows. A row is as tall as its message wraps at the list's width, so a new width
// (the window resized, the scroll bar shown or hidden) lays the rows out anew. Qt's list does
// so only for a new height, and a scroll bar it shows while laying out leaves the rows where a
// wider list put them: their places no longer fit their heights, and they overlap.
class LogListView : public QListView {
  public:
    using QListView::QListView;

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QListView::resizeEvent(event);
        if (event->size().width() == event->oldSize().width()) return;
        scheduleDelayedItemsLayout();
        // At once, unless the list is laying itself out already (and shows its scroll bar):
        // painted before, the rows would overlap for a moment.
        if (state() == NoState) executeDelayedItemsLayout();
    }
};

}  // namespace

DebugLogView::DebugLogView(std::unique_ptr<DebugLogViewModel> viewModel, QWidget* parent)
    : QWidget(parent),
      viewModel_(viewModel ? std::move(viewModel) : std::make_unique<DebugLogViewModel>()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildHeader();
    layout->addWidget(divider(this));
    buildNotice();
    buildFilterBar();
    layout->addWidget(divider(this));
    buildList();

    timer_ = new QTimer(this);
    timer_->setInterval(2000);
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, [this] { viewModel_->loadEntries(); });

    connect(viewModel_.get(), &DebugLogViewModel::entriesChanged, this, [this] {
        updateCategories();
        showEntries();
    });
    connect(viewModel_.get(), &DebugLogViewModel::filterChanged, this, &DebugLogView::showEntries);
    connect(viewModel_.get(), &DebugLogViewModel::selectedIDsChanged, this,
            &DebugLogView::updateCounts);
    connect(viewModel_.get(), &DebugLogViewModel::loggingEnabledChanged, this,
            &DebugLogView::updateLoggingSwitch);
    updateLoggingSwitch();
    updateCategories();
    updateCounts();
}

DebugLogView::~DebugLogView() = default;

void DebugLogView::buildHeader() {
    auto* header = new QWidget(this);
    // One row where the page is wide enough; in a narrow window the controls go on in a line
    // below rather than holding the window wide.
    auto* row = new ui::FlowLayout(header);
    auto* heading = new QHBoxLayout;
    auto* title = new QLabel(tr("Debug Log"), header);
    title->setObjectName("title");
    ui::makeTitle(title);
    heading->addWidget(title);
    countLabel_ = new QLabel(header);
    countLabel_->setObjectName("entryCount");
    ui::makeSecondary(countLabel_, true);
    heading->addWidget(countLabel_, 0, Qt::AlignBottom);
    row->addLayout(heading);
    row->addStretch();

    loggingSwitch_ = new QCheckBox(tr("Logging"), header);
    loggingSwitch_->setObjectName("loggingSwitch");
    loggingSwitch_->setToolTip(
        tr("Off by default for performance. Turn on to capture logs while reproducing an "
           "issue."));
    connect(loggingSwitch_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != viewModel_->loggingEnabled()) viewModel_->setLoggingEnabled(on);
    });
    row->addWidget(loggingSwitch_);

    const QColor iconColour = palette().color(QPalette::ButtonText);
    copyButton_ = new QPushButton(ui::pageSymbol("doc.on.doc", iconColour), QString(), header);
    copyButton_->setObjectName("copyButton");
    connect(copyButton_, &QPushButton::clicked, this,
            [this] { viewModel_->copySelectedEntries(); });
    row->addWidget(copyButton_);
    // The desktop's copy shortcut; the search field keeps it for its own text while focused.
    copyAction_ = new QAction(this);
    copyAction_->setShortcut(QKeySequence::Copy);
    copyAction_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(copyAction_, &QAction::triggered, this, [this] { viewModel_->copySelectedEntries(); });
    addAction(copyAction_);

    revealButton_ =
        new QPushButton(ui::pageSymbol("folder", iconColour), tr("Show in File Manager"), header);
    revealButton_->setObjectName("revealButton");
    connect(revealButton_, &QPushButton::clicked, this, &DebugLogView::revealLogFile);
    row->addWidget(revealButton_);

    clearButton_ = new QPushButton(ui::pageSymbol("trash", ui::kRed), tr("Clear"), header);
    clearButton_->setObjectName("clearButton");
    {
        QPalette p = clearButton_->palette();
        // On the button's face, which the style shades up to a third lighter than the button
        // colour.
        const QColor face = p.color(QPalette::Button);
        p.setColor(QPalette::ButtonText,
                   ui::readableTextColor(ui::kRed, clearButton_, {face, face.lighter(150)}));
        clearButton_->setPalette(p);
    }
    connect(clearButton_, &QPushButton::clicked, this, &DebugLogView::askToClear);
    row->addWidget(clearButton_);
    static_cast<QVBoxLayout*>(layout())->addWidget(header);
}

void DebugLogView::buildNotice() {
    notice_ = new QWidget(this);
    notice_->setObjectName("loggingNotice");
    auto* box = new QVBoxLayout(notice_);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    auto* band = new QFrame(notice_);
    band->setObjectName("noticeBand");
    QColor tint = ui::secondaryTextColor(this);
    band->setStyleSheet(
        QStringLiteral("QFrame#noticeBand { background-color: rgba(%1, %2, %3, 20); }")
            .arg(tint.red())
            .arg(tint.green())
            .arg(tint.blue()));
    auto* row = new QHBoxLayout(band);
    const auto margins = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    row->setContentsMargins(margins, 6, margins, 6);
    row->setSpacing(6);
    auto* icon = new QLabel(band);
    const int iconSize = QFontMetrics(captionFont(font(), false)).height();
    icon->setPixmap(ui::pageSymbol("info.circle", tint).pixmap(iconSize, iconSize));
    row->addWidget(icon);
    auto* text = new QLabel(
        tr("Logging is off (default, for performance). Turn it on, then reproduce the issue to "
           "capture what the app is doing."),
        band);
    text->setObjectName("noticeText");
    text->setWordWrap(true);
    ui::makeSecondary(text, true);
    row->addWidget(text, 1);
    box->addWidget(band);
    box->addWidget(divider(notice_));
    static_cast<QVBoxLayout*>(layout())->addWidget(notice_);
}

void DebugLogView::buildFilterBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName("filterBar");
    // As the header: one row where there is room for it, more lines where not.
    auto* row = new ui::FlowLayout(bar);
    const auto margins = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    row->setContentsMargins(margins, 8, margins, 8);
    row->setSpacing(12);
    row->setLineSpacing(8);

    auto* levelLabel = new QLabel(tr("Level"), bar);
    levelPicker_ = new QComboBox(bar);
    levelPicker_->setObjectName("levelPicker");
    levelLabel->setBuddy(levelPicker_);
    levelPicker_->setMinimumWidth(150);
    levelPicker_->addItem(tr("All Levels"));
    for (auto level : kAllDebugLogLevels)
        levelPicker_->addItem(levelIcon(level), levelText(level), static_cast<int>(level));
    connect(levelPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        const QVariant data = levelPicker_->itemData(index);
        viewModel_->setFilterLevel(data.isValid()
                                       ? std::optional(static_cast<DebugLogLevel>(data.toInt()))
                                       : std::nullopt);
    });
    auto* levelBox = new QHBoxLayout;
    levelBox->setSpacing(6);
    levelBox->addWidget(levelLabel);
    levelBox->addWidget(levelPicker_);
    row->addLayout(levelBox);

    auto* categoryLabel = new QLabel(tr("Category"), bar);
    categoryPicker_ = new QComboBox(bar);
    categoryPicker_->setObjectName("categoryPicker");
    categoryLabel->setBuddy(categoryPicker_);
    categoryPicker_->setMinimumWidth(160);
    connect(categoryPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0) return;
        viewModel_->setFilterCategory(index == 0 ? std::nullopt
                                                 : std::optional(categoryPicker_->itemText(index)));
    });
    auto* categoryBox = new QHBoxLayout;
    categoryBox->setSpacing(6);
    categoryBox->addWidget(categoryLabel);
    categoryBox->addWidget(categoryPicker_);
    row->addLayout(categoryBox);

    searchField_ = new QLineEdit(bar);
    searchField_->setObjectName("searchField");
    ui::setPlaceholderAndName(searchField_, tr("Search..."));
    searchField_->setClearButtonEnabled(true);
    // Qt's clear button shows only its icon and has no name of its own; "Clear" alone would
    // be taken for the log's Clear button.
    for (auto* clear : searchField_->findChildren<QToolButton*>())
        ui::setTipAndName(clear, tr("Clear search"));
    // Room for the placeholder; the field takes whatever else its line leaves.
    searchField_->setMinimumWidth(120);
    connect(searchField_, &QLineEdit::textChanged, this,
            [this](const QString& text) { viewModel_->setSearchText(text); });
    row->addWidget(searchField_);
    static_cast<QVBoxLayout*>(layout())->addWidget(bar);
}

void DebugLogView::buildList() {
    list_ = new LogListView(this);
    list_->setObjectName("logList");
    list_->setAccessibleName(tr("Log entries"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setUniformItemSizes(false);
    list_->setLayoutMode(QListView::Batched);
    list_->setBatchSize(200);
    list_->setResizeMode(QListView::Adjust);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    model_ = new DebugLogListModel(*viewModel_, this);
    list_->setItemDelegate(new LogRowDelegate(*model_, list_));
    list_->setModel(model_);
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                if (restoringSelection_) return;
                auto ids = viewModel_->selectedIDs();
                for (const auto& index : deselected.indexes()) ids.erase(model_->id(index.row()));
                for (const auto& index : selected.indexes()) ids.insert(model_->id(index.row()));
                viewModel_->setSelectedIDs(std::move(ids));
            });
    // Scrolled to the end, the list stays there as entries arrive (and as rows are laid out
    // in batches); scrolled up, it stays where the user put it.
    QScrollBar* bar = list_->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (!resettingList_) followEnd_ = value >= bar->maximum() - 2;
    });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (followEnd_) bar->setValue(maximum);
    });
    static_cast<QVBoxLayout*>(layout())->addWidget(list_, 1);
}

void DebugLogView::showEntries() {
    resettingList_ = true;
    model_->reset();
    resettingList_ = false;
    if (followEnd_) list_->scrollToBottom();
    restoreSelection();
    updateCounts();
}

void DebugLogView::restoreSelection() {
    // The list forgets its selection when its rows change; the page's selection (ids) lives on,
    // also for rows that the filter hides.
    if (viewModel_->selectedIDs().empty()) return;
    QItemSelection selection;
    const int rows = model_->rowCount();
    for (int i = 0; i < rows; ++i) {
        if (!viewModel_->isSelected(model_->entry(i))) continue;
        // One range for each run of selected rows.
        int last = i;
        while (last + 1 < rows && viewModel_->isSelected(model_->entry(last + 1))) ++last;
        selection.select(model_->index(i), model_->index(last));
        i = last;
    }
    restoringSelection_ = true;
    list_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    restoringSelection_ = false;
}

void DebugLogView::updateCategories() {
    const auto& categories = viewModel_->categories();
    QStringList items{tr("All Categories")};
    for (const auto& category : categories) items << category;
    QStringList current;
    for (int i = 0; i < categoryPicker_->count(); ++i) current << categoryPicker_->itemText(i);
    if (current == items) return;
    const auto selected = viewModel_->filterCategory();
    const QSignalBlocker blocker(categoryPicker_);
    categoryPicker_->clear();
    categoryPicker_->addItems(items);
    int index = 0;
    if (selected) {
        index = static_cast<int>(items.indexOf(*selected));
        if (index < 0) {
            // The chosen category is no longer in the log: keep it chosen, as the filter is.
            categoryPicker_->addItem(*selected);
            index = categoryPicker_->count() - 1;
        }
    }
    categoryPicker_->setCurrentIndex(index);
}

void DebugLogView::updateCounts() {
    countLabel_->setText(tr("%1 entries").arg(viewModel_->filteredEntries().size()));
    const auto selected = viewModel_->selectedIDs().size();
    copyButton_->setText(tr("Copy (%1)").arg(selected));
    copyButton_->setEnabled(selected > 0);
    copyAction_->setEnabled(selected > 0);
}

void DebugLogView::updateLoggingSwitch() {
    const bool on = viewModel_->loggingEnabled();
    {
        const QSignalBlocker blocker(loggingSwitch_);
        loggingSwitch_->setChecked(on);
    }
    notice_->setVisible(!on);
}

void DebugLogView::askToClear() {
    if (confirmation_) return;
    confirmation_ = new QMessageBox(QMessageBox::Warning, tr("Clear all log entries?"),
                                    tr("Clear all log entries?"), QMessageBox::NoButton, this);
    confirmation_->setObjectName("clearConfirmation");
    auto* clear = confirmation_->addButton(tr("Clear"), QMessageBox::DestructiveRole);
    clear->setObjectName("confirmClear");
    confirmation_->addButton(QMessageBox::Cancel)->setObjectName("cancelClear");
    confirmation_->setDefaultButton(QMessageBox::Cancel);
    ui::fitTitle(confirmation_);
    connect(confirmation_, &QMessageBox::finished, this, [this, clear](int) {
        const bool confirmed = confirmation_->clickedButton() == clear;
        confirmation_->deleteLater();
        confirmation_ = nullptr;
        if (confirmed) viewModel_->clearEntries();
    });
    confirmation_->open();
}

void DebugLogView::revealLogFile() {
    const QString path = viewModel_->logFilePath();
    platform::workspace::revealInFileManager(
        path, [page = QPointer<DebugLogView>(this), path](platform::workspace::RevealOutcome o) {
            if (page && o == platform::workspace::RevealOutcome::failed) {
                ui::explainNothingOpened(
                    page, tr("No file manager could be opened. The log file is at:\n%1").arg(path));
            }
        });
}

void DebugLogView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    viewModel_->loadEntries();
    timer_->start();
}

void DebugLogView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_->stop();
}

}  // namespace parlowen
