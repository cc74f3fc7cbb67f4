/*
 * Setters store a value and emit its change signal only when the value differs, and the move
 * helpers step the highlight through them with clamping.
 */
#include "MenuOverlayState.hpp"

#include <algorithm>

namespace parlowen {

void MenuOverlayState::setSelectedIndex(int index) {
    if (index == selectedIndex_) return;
    selectedIndex_ = index;
    emit selectedIndexChanged();
}

void MenuOverlayState::setActiveIndex(int index) {
    if (index == activeIndex_) return;
    activeIndex_ = index;
    emit activeIndexChanged();
}

void MenuOverlayState::setItems(std::vector<std::string> items) {
    if (items == items_) return;
    items_ = std::move(items);
    emit itemsChanged();
}

void MenuOverlayState::moveUp() { setSelectedIndex(std::max(selectedIndex_ - 1, 0)); }

void MenuOverlayState::moveDown() {
    // With no items the upper bound is -1, so moving down sets the highlight to -1.
    setSelectedIndex(std::min(selectedIndex_ + 1, static_cast<int>(items_.size()) - 1));
}

}  // namespace parlowen
