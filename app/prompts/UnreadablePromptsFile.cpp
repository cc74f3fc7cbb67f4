/*
 * Copies the settings file aside when its stored named-prompt list does not decode, then logs
 * where the copy went. Any std::exception from the check or the copy becomes a logged error and an
 * empty result.
 */
#include "prompts/UnreadablePromptsFile.hpp"

#include <exception>
#include <string>

#include "prompts/NamedPromptStore.hpp"

namespace parlowen {

std::optional<std::filesystem::path> keepSettingsFileOfUnreadablePrompts(
    platform::settings::UserDefaults& defaults, const LogSink& log) {
    try {
        if (!NamedPromptStore::holdsUnreadableList(defaults)) return std::nullopt;
        // An empty result from the copy is returned as it is and is not logged here.
        auto copy = defaults.copyFileAside();
        if (copy && log) {
            log(LogSinkLevel::warning, "Settings",
                "Named prompts could not be read; the settings file was copied to " +
                    copy->string());
        }
        return copy;
    } catch (const std::exception& e) {
        if (log) {
            log(LogSinkLevel::error, "Settings",
                std::string("Named prompts could not be read, and the settings file could not "
                            "be copied: ") +
                    e.what());
        }
        return std::nullopt;
    }
}

}  // namespace parlowen
