/*
 * Draws the prompt menu from a MenuOverlayState and keeps its accessibility in step. An item
 * change resizes the widget and resyncs one MenuPromptItem per row. A selection or active change
 * repaints and reports the move, using shownSelected_ and shownActive_ to know which row it left.
 * sizeHint, rowRect, textRect and shownName share one geometry sized by the bold face, so
 * painting, eliding and screen-reader rectangles agree.
 */
#include "MenuExpandedView.hpp"

#include <QFontMetrics>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <utility>

#include "MenuAccessibility.hpp"

namespace parlowen {

namespace {

constexpr int kMinimumWidth = 140;
constexpr int kInsetX = 8;
constexpr int kInsetY = 2;
constexpr int kRowSpacing = 2;
constexpr int kRowPaddingX = 10;
constexpr int kRowPaddingY = 5;
constexpr int kDotSize = 6;
constexpr int kItemSpacing = 8;
constexpr int kCheckSize = 10;
constexpr int kFontPixels = 13;
constexpr double kRowRadius = 6.0;

// Same base font at a fixed 13-pixel size; only the weight marks the highlighted row.
QFont rowFont(const QFont& base, bool selected) {
    QFont font = base;
    font.setPixelSize(kFontPixels);
    font.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    return font;
}

}  // namespace

MenuExpandedView::MenuExpandedView(MenuOverlayState* state, QWidget* parent)
    : QWidget(parent), state_(state) {
    // paintEvent fills the whole rect with black, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    menu_accessibility::install();
    setAccessibleName(menu_accessibility::listName());
    if (state_) {
        // Starting from the state's current indices means the first change reports the correct
        // previous row.
        shownSelected_ = state_->selectedIndex();
        shownActive_ = state_->activeIndex();
        syncAccessibleRows();
        connect(state_, &MenuOverlayState::itemsChanged, this, &MenuExpandedView::relayout);
        connect(state_, &MenuOverlayState::selectedIndexChanged, this, [this] {
            // std::exchange stores the new index and returns the old one, the row the highlight
            // just left.
            const int from = std::exchange(shownSelected_, state_->selectedIndex());
            menu_accessibility::highlightMoved(this, from, shownSelected_);
            update();
        });
        connect(state_, &MenuOverlayState::activeIndexChanged, this, [this] {
            const int from = std::exchange(shownActive_, state_->activeIndex());
            menu_accessibility::activeMoved(this, from, shownActive_);
            update();
        });
    }
}

int MenuExpandedView::rowCount() const {
    return state_ ? static_cast<int>(state_->items().size()) : 0;
}

QString MenuExpandedView::rowName(int index) const {
    if (index < 0 || index >= rowCount()) return {};
    return QString::fromStdString(state_->items()[static_cast<std::size_t>(index)]);
}

QObject* MenuExpandedView::accessibleRow(int index) const {
    // Checked against both counts, because items can change before relayout syncs the row objects.
    if (index < 0 || index >= rowCount() || index >= static_cast<int>(accessibleRows_.size()))
        return nullptr;
    return accessibleRows_[static_cast<std::size_t>(index)];
}

void MenuExpandedView::syncAccessibleRows() {
    // One object per row; names and states are read live, so only the count matters.
    const auto count = static_cast<std::size_t>(rowCount());
    // Removal works from the back, so each remaining object's index stays equal to its position:
    // going from 5 items to 3 removes rows 4 and 3, and going back to 6 adds rows 3, 4 and 5. The
    // bridge is told before each object is deleted.
    while (accessibleRows_.size() > count) {
        MenuPromptItem* row = accessibleRows_.back();
        accessibleRows_.pop_back();
        menu_accessibility::rowRemoved(row);
        delete row;
    }
    while (accessibleRows_.size() < count) {
        accessibleRows_.push_back(
            new MenuPromptItem(this, static_cast<int>(accessibleRows_.size())));
        menu_accessibility::rowAdded(accessibleRows_.back());
    }
}

void MenuExpandedView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    menu_accessibility::shown(this);
}

void MenuExpandedView::relayout() {
    // Rows are synced before resizing. Activating the parent's layout applies the new hint at
    // once, and adjustSize then resizes this widget to it.
    syncAccessibleRows();
    updateGeometry();
    if (parentWidget() && parentWidget()->layout()) parentWidget()->layout()->activate();
    adjustSize();
    update();
}

QSize MenuExpandedView::sizeHint() const {
    // Sized for the bold face, so moving the highlight never changes the width. Its advances
    // are fractional: rounded to whole pixels they can come out below what eliding measures,
    // and the highlighted name would lose its end.
    const QFontMetrics bold(rowFont(font(), true));
    const QFontMetricsF exact(rowFont(font(), true), this);
    int textWidth = 0;
    const std::size_t count = state_ ? state_->items().size() : 0;
    for (std::size_t i = 0; i < count; ++i) {
        const QString name = QString::fromStdString(state_->items()[i]);
        // The fractional advance is rounded up, e.g. 99.3 becomes 100, so the room never falls
        // below what eliding measures.
        textWidth = std::max(textWidth, static_cast<int>(std::ceil(exact.horizontalAdvance(name))));
    }
    // Example: with a widest name of 100 px, 10 + 6 + 8 + 100 + 8 + 10 + 10 = 152, plus the two
    // insets gives 168.
    const int rowWidth = kRowPaddingX + kDotSize + kItemSpacing + textWidth + kItemSpacing +
                         kCheckSize + kRowPaddingX;
    const int rowHeight = std::max(bold.height(), kDotSize) + 2 * kRowPaddingY;
    const int rows = static_cast<int>(count);
    // Example: with bold height 16 each row is 26 tall, and three rows give 2 + 3 × 26 + 2 × 2 + 2
    // = 86. With no items the height is 4, so it is raised to one row's height (26) and the width
    // to 140.
    const int height = 2 * kInsetY + rows * rowHeight + std::max(rows - 1, 0) * kRowSpacing;
    return QSize(std::max(kMinimumWidth, rowWidth + 2 * kInsetX), std::max(height, rowHeight));
}

QRect MenuExpandedView::rowRect(int index) const {
    const QFontMetrics bold(rowFont(font(), true));
    const int rowHeight = std::max(bold.height(), kDotSize) + 2 * kRowPaddingY;
    const int contentHeight = sizeHint().height();
    // Extra height centres the content: a height of 100 with an 86 hint puts the top at 7 + 2 = 9,
    // and row i starts at 9 + i × 28.
    const int top = (height() - contentHeight) / 2 + kInsetY;
    return QRect(kInsetX, top + index * (rowHeight + kRowSpacing), width() - 2 * kInsetX,
                 rowHeight);
}

QRect MenuExpandedView::textRect(int index) const {
    // From the row's width, not QRect::right() (one less): the name gets exactly the room the
    // size hint made for it.
    const QRect row = rowRect(index);
    const int left = row.left() + kRowPaddingX + kDotSize + kItemSpacing;
    const int checkLeft = row.left() + row.width() - kRowPaddingX - kCheckSize;
    // Example: at width 168 the row spans x 8 to 160, left is 32 and checkLeft is 140, so the text
    // gets 140 − 8 − 32 = 100, exactly what the hint made room for.
    return QRect(left, row.top(), checkLeft - kItemSpacing - left, row.height());
}

QString MenuExpandedView::shownName(int index) const {
    if (!state_ || index < 0 || index >= static_cast<int>(state_->items().size())) return {};
    const QString name = QString::fromStdString(state_->items()[static_cast<std::size_t>(index)]);
    // Elides in the weight the row is drawn in, into the width textRect gives.
    const QFontMetrics metrics(rowFont(font(), index == state_->selectedIndex()), this);
    return metrics.elidedText(name, Qt::ElideRight, textRect(index).width());
}

void MenuExpandedView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), Qt::black);
    if (!state_) return;

    const auto& items = state_->items();
    for (int i = 0; i < static_cast<int>(items.size()); ++i) {
        const bool selected = i == state_->selectedIndex();
        const bool active = i == state_->activeIndex();
        const QRect row = rowRect(i);

        // The highlight is drawn first, so the dot and text land on top of it.
        if (selected) {
            QColor background = Qt::white;
            background.setAlphaF(static_cast<float>(highlightOpacity));
            painter.setPen(Qt::NoPen);
            painter.setBrush(background);
            painter.drawRoundedRect(QRectF(row), kRowRadius, kRowRadius);
        }

        int x = row.left() + kRowPaddingX;
        // QRect::center() rounds down to a whole pixel; adding half a pixel brings the dot and
        // check closer to the row's true middle.
        const double midY = row.center().y() + 0.5;
        if (selected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(selectedColor);
            painter.drawEllipse(QRectF(x, midY - kDotSize / 2.0, kDotSize, kDotSize));
        }

        QColor textColor = Qt::white;
        if (!selected) textColor.setAlphaF(0.5f);
        painter.setFont(rowFont(font(), selected));
        painter.setPen(textColor);
        const QRect text = textRect(i);
        // text.right() is one less than the rect's end, hence the +1: the check starts
        // kItemSpacing past the text room, where textRect measured it.
        const int checkLeft = text.right() + 1 + kItemSpacing;
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, shownName(i));

        if (active) {
            // A bold checkmark drawn as a stroke: it looks the same with any font.
            QPen pen(activeColor, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            const double s = kCheckSize;
            const QPointF origin(checkLeft, midY - s / 2.0);
            QPainterPath check;
            // In the 10-pixel box, the stroke runs from (1, 5.5) down to (4, 8.5) and up to (9.5,
            // 1.5), relative to origin.
            check.moveTo(origin + QPointF(0.1 * s, 0.55 * s));
            check.lineTo(origin + QPointF(0.4 * s, 0.85 * s));
            check.lineTo(origin + QPointF(0.95 * s, 0.15 * s));
            painter.drawPath(check);
        }
    }
}

}  // namespace parlowen
