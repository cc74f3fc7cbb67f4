/*
 * Converts levels to and from their upper-case names. The reverse lookup tries each level in
 * kAllDebugLogLevels and gives nullopt unless one matches exactly.
 */
#include "logging/DebugLogLevel.hpp"

namespace parlowen {

std::string_view toRawValue(DebugLogLevel level) noexcept {
    switch (level) {
        case DebugLogLevel::debug:
            return "DEBUG";
        case DebugLogLevel::info:
            return "INFO";
        case DebugLogLevel::warning:
            return "WARNING";
        case DebugLogLevel::error:
            return "ERROR";
    }
    // A value outside the enumerators is written as "DEBUG".
    return "DEBUG";
}

std::optional<DebugLogLevel> debugLogLevelFromRawValue(std::string_view raw) noexcept {
    for (DebugLogLevel level : kAllDebugLogLevels) {
        if (toRawValue(level) == raw) return level;
    }
    return std::nullopt;
}

}  // namespace parlowen
