/*
 * Maps sidebar pages and sections to their titles and icon symbol names, and maps titles back to
 * values. The reverse lookups compare against each value's title in turn, so only an exact,
 * case-sensitive match is found; any other string gives nullopt.
 */
#include "NavigationItem.hpp"

namespace parlowen {

std::string toRawValue(NavigationItem item) {
    switch (item) {
        case NavigationItem::transcribe:
            return "Transcribe";
        case NavigationItem::history:
            return "History";
        case NavigationItem::debugLog:
            return "Debug Log";
        case NavigationItem::models:
            return "Models";
        case NavigationItem::general:
            return "General";
    }
    // Reached only for a value outside the enumerators; the title is then empty and matches no
    // reverse lookup except an empty string.
    return {};
}

std::optional<NavigationItem> navigationItemFromRawValue(std::string_view raw) {
    for (auto item : allNavigationItems)
        if (toRawValue(item) == raw) return item;
    return std::nullopt;
}

std::string icon(NavigationItem item) {
    switch (item) {
        case NavigationItem::transcribe:
            return "waveform";
        case NavigationItem::history:
            return "clock.arrow.circlepath";
        case NavigationItem::debugLog:
            return "ladybug";
        case NavigationItem::models:
            return "square.stack.3d.up.fill";
        case NavigationItem::general:
            return "gear";
    }
    return {};
}

std::string toRawValue(NavigationCategory category) {
    // Any category other than dictation is titled "Settings".
    return category == NavigationCategory::dictation ? "Dictation" : "Settings";
}

std::optional<NavigationCategory> navigationCategoryFromRawValue(std::string_view raw) {
    for (auto category : allNavigationCategories)
        if (toRawValue(category) == raw) return category;
    return std::nullopt;
}

// Pages listed in sidebar order; between them the two sections hold every item exactly once, three
// and two.
std::vector<NavigationItem> items(NavigationCategory category) {
    if (category == NavigationCategory::dictation)
        return {NavigationItem::transcribe, NavigationItem::history, NavigationItem::debugLog};
    return {NavigationItem::models, NavigationItem::general};
}

}  // namespace parlowen
