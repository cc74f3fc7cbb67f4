/*
 * Lays items out left to right in lines, wrapping when the next item would pass the width, with an
 * optional stretch mark that splits lines into a left group and a right-pushed group. One routine,
 * arrange, both measures (heightForWidth, minimumSize) and places (setGeometry). The layout owns
 * its items and deletes them when destroyed.
 */
#include "FlowLayout.hpp"

#include <QWidget>

#include <algorithm>
#include <vector>

namespace parlowen::ui {

FlowLayout::FlowLayout(QWidget* parent) : QLayout(parent) {}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

void FlowLayout::addLayout(QLayout* layout) {
    addChildLayout(layout);
    addItem(layout);
}

// Marks the index of the next item to be added: it and every later item form the right-hand group.
// A second call moves the mark.
void FlowLayout::addStretch() { stretchAt_ = count(); }

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    // Keeps the mark on the same item when an earlier one is removed; with the mark at 3, removing
    // item 1 moves it to 2.
    if (index < stretchAt_) --stretchAt_;
    return items_.takeAt(index);
}

int FlowLayout::itemSpacing() const {
    const int gap = spacing();
    return gap >= 0 ? gap : 6;
}

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

// The preferred size puts all visible items on one line: widths summed plus gaps, and the tallest
// height. Hints 80 and 120 wide with spacing 6 give 206 plus margins.
QSize FlowLayout::sizeHint() const {
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint().expandedTo(item->minimumSize());
        width += hint.width();
        height = std::max(height, hint.height());
        ++shown;
    }
    width += std::max(0, shown - 1) * itemSpacing();
    int left, top, right, bottom;
    getContentsMargins(&left, &top, &right, &bottom);
    return {width + left + right, height + top + bottom};
}

QSize FlowLayout::minimumSize() const {
    int width = 0;
    for (const QLayoutItem* item : items_)
        if (!item->isEmpty()) width = std::max(width, item->minimumSize().width());
    int left, top, right, bottom;
    getContentsMargins(&left, &top, &right, &bottom);
    width += left + right;
    return {width, heightForWidth(width)};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool place) const {
    int left, top, right, bottom;
    getContentsMargins(&left, &top, &right, &bottom);
    const QRect area = rect.adjusted(left, top, -right, -bottom);
    const int room = std::max(0, area.width());
    const int gap = itemSpacing();
    const int lineGap = lineSpacing_ >= 0 ? lineSpacing_ : gap;
    // An item's width on a line before the spare room is shared: its natural width, within the
    // line unless its least is more; one that expands starts from its least and grows after.
    const auto widthOf = [room](const QLayoutItem* item) {
        const int least = item->minimumSize().width();
        if (item->expandingDirections() & Qt::Horizontal) return least;
        return std::max(least, std::min(item->sizeHint().width(), room));
    };

    int y = area.top();
    int lines = 0;
    for (int first = 0; first < count();) {
        std::vector<int> line;
        std::vector<int> widths;
        int used = 0;
        int next = first;
        for (; next < count(); ++next) {
            const QLayoutItem* item = items_[next];
            if (item->isEmpty()) continue;
            const int width = widthOf(item);
            // The first item of a line always goes in, even when wider than the room, so each pass
            // of the outer loop advances.
            if (!line.empty() && used + gap + width > room) break;
            used += (line.empty() ? 0 : gap) + width;
            line.push_back(next);
            widths.push_back(width);
        }
        // What follows the stretch moves on as a whole where it does not fit beside what
        // precedes it: a title above its controls rather than a control left over below.
        if (next < count() && !line.empty() && line.front() < stretchAt_ && next > stretchAt_) {
            while (line.back() >= stretchAt_) {
                used -= widths.back() + gap;
                line.pop_back();
                widths.pop_back();
            }
            next = stretchAt_;
        }
        first = next;
        if (line.empty()) break;
        int height = 0;
        for (int index : line) height = std::max(height, items_[index]->sizeHint().height());
        if (place) {
            int spare = std::max(0, room - used);
            std::vector<std::size_t> expanding;
            for (std::size_t i = 0; i < line.size(); ++i)
                if (items_[line[i]]->expandingDirections() & Qt::Horizontal) expanding.push_back(i);
            for (std::size_t k = 0; k < expanding.size(); ++k) {
                // Spare room is split evenly, with the remainder going to the later items: 10
                // pixels over three expanding items gives 3, 3 and 4.
                const int share = spare / static_cast<int>(expanding.size() - k);
                widths[expanding[k]] += share;
                spare -= share;
            }
            int x = area.left();
            // A line wholly after the stretch point sits on the right.
            if (stretchAt_ >= 0 && line.front() >= stretchAt_) x += spare;
            for (std::size_t i = 0; i < line.size(); ++i) {
                // Where the line crosses the stretch mark, the gap widens by the spare room,
                // pushing the rest right.
                if (i > 0 && line[i - 1] < stretchAt_ && line[i] >= stretchAt_) x += spare;
                QLayoutItem* item = items_[line[i]];
                const int h = item->expandingDirections() & Qt::Vertical
                                  ? height
                                  : std::min(height, item->sizeHint().height());
                item->setGeometry(QRect(x, y + (height - h) / 2, widths[i], h));
                x += widths[i] + gap;
            }
        }
        y += height + lineGap;
        ++lines;
    }
    // The last line's trailing gap is not counted; an empty layout reports only its margins.
    const int used = lines > 0 ? y - lineGap - area.top() : 0;
    return used + top + bottom;
}

}  // namespace parlowen::ui
