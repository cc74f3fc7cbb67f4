#pragma once
// Levels of the application log, least severe first.
#include <array>
#include <optional>
#include <string_view>

namespace parlowen {

enum class DebugLogLevel { debug = 0, info = 1, warning = 2, error = 3 };

inline constexpr std::array<DebugLogLevel, 4> kAllDebugLogLevels{
    DebugLogLevel::debug, DebugLogLevel::info, DebugLogLevel::warning, DebugLogLevel::error};

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view toRawValue(DebugLogLevel level) noexcept;
std::optional<DebugLogLevel> debugLogLevelFromRawValue(std::string_view raw) noexcept;

}  // namespace parlowen
