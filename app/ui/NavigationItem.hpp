#pragma once
// The pages of the main window's sidebar and the sections they are grouped in.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlowen {

enum class NavigationItem { transcribe, history, debugLog, models, general };
inline constexpr std::array<NavigationItem, 5> allNavigationItems{
    NavigationItem::transcribe, NavigationItem::history, NavigationItem::debugLog,
    NavigationItem::models, NavigationItem::general};

// The title shown in the sidebar ("Transcribe", "Debug Log" ...).
std::string toRawValue(NavigationItem item);
std::optional<NavigationItem> navigationItemFromRawValue(std::string_view raw);
// The symbol name of the item's icon.
std::string icon(NavigationItem item);

enum class NavigationCategory { dictation, settings };
inline constexpr std::array<NavigationCategory, 2> allNavigationCategories{
    NavigationCategory::dictation, NavigationCategory::settings};

// The section header ("Dictation", "Settings").
std::string toRawValue(NavigationCategory category);
std::optional<NavigationCategory> navigationCategoryFromRawValue(std::string_view raw);
std::vector<NavigationItem> items(NavigationCategory category);

}  // namespace parlowen
