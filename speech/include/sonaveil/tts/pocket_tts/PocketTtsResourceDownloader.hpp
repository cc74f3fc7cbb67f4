#pragma once
// Puts what the PocketTTS engine needs on disk: a language pack ("Models/pocket-tts/v2/<language>"
// in the base folder), its shipped voices and the shared Mimi encoder, fetched from the model
// repository when missing. Every operation blocks the calling thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsConstants.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsConstantsLoader.hpp"

namespace sonaveil::PocketTtsResourceDownloader {

// The largest bodies a single-file fetch accepts: bos_before_voice is 1024 floats; a voice is a
// cache snapshot of a few megabytes.
inline constexpr std::uint64_t bosBeforeVoiceBytes = 4096;
inline constexpr std::uint64_t maxVoiceBytes = std::uint64_t{256} << 20;

// The language folder, the pack downloaded unless every required entry is there. A cached pack
// without "constants_bin/bos_before_voice.bin" gets it fetched (a failure is only a warning and
// is not tried again for that folder in this process). Throws the hub's errors, or
// PocketTTSError::downloadFailed naming an entry still missing after the download.
std::filesystem::path ensureModels(PocketTtsLanguage language,
                                   const std::optional<std::filesystem::path>& directory,
                                   PocketTtsPrecision precision,
                                   const DownloadUtils::ProgressHandler& progressHandler = {});

// "mimi_encoderv2.mlmodelc" in the repository folder, downloaded when missing.
std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);

// The shipped voice `name`, fetched into the pack's "constants_bin" when missing, then loaded.
// A fetched file that is not a voice is refused (processingFailed) and not kept.
PocketTtsVoiceData ensureVoice(std::string_view name, PocketTtsLanguage language,
                               const std::filesystem::path& languageRoot);

// The synthesis cache folder (created when missing).
std::filesystem::path cacheBaseDirectory();
// base / "Models" / "pocket-tts".
std::filesystem::path repositoryFolder(const std::filesystem::path& base);
// Fetches the missing "bos_before_voice.bin" of a cached pack.
void backfillBosBeforeVoice(const std::filesystem::path& languageRoot, PocketTtsLanguage language);
// Removes the flow model the precision does not use; never throws.
void removeUnusedVariants(const std::filesystem::path& languageRoot, bool useV2);
// Whether a repository path of a pack listing is passed over.
bool shouldSkipPackFile(std::string_view path);

// Forgets the folders whose backfill failed, so they are tried again.
void resetBackfillFailuresForTesting();

}  // namespace sonaveil::PocketTtsResourceDownloader
