#pragma once
// The settings file as it was, kept before anything writes to it, when the named prompts stored
// in it do not read as a list. The store replaces that list, and a rewrite keeps only what
// QSettings made of the file: a value cut inside its quotes runs on into the lines after it, and
// those lines (an earlier copy of a list among them) are dropped; a value kept inside the file
// is kept there only where it stands byte for byte as it was (NamedPromptStore). The copy of the
// whole file keeps everything.
#include <filesystem>
#include <optional>

#include "logging/LogSink.hpp"
#include "settings/UserDefaults.hpp"

namespace parlowen {

// Reads the stored list as NamedPromptStore does; when it does not read, copies the whole
// settings file beside it under a new dated name (UserDefaults::copyFileAside) and logs where
// the copy went. Run once at launch, before anything writes a setting. The copy's path; none
// when the list reads, nothing is stored, or the copy could not be made (logged). Never throws.
std::optional<std::filesystem::path> keepSettingsFileOfUnreadablePrompts(
    platform::settings::UserDefaults& defaults, const LogSink& log = debugLogSink());

}  // namespace parlowen
