/*
 * Finds PocketTTS files in the local cache or downloads them: a per-language model pack, one Mimi
 * encoder for all languages, single voice prompts, and bos_before_voice.bin for packs cached
 * without it. Paths run from the base (the given directory or the TTS cache base) through
 * modelsDirectoryName and the repository folder to the language subdirectory, and single files sit
 * under that language's constants folder. Whole packs come through
 * DownloadUtils::downloadSubdirectory with a skip filter. Single files come through fetchFile,
 * which checks the body before writing it. A process-wide set remembers packs whose backfill
 * failed, so later loads skip that request.
 */
#include "sonaveil/tts/pocket_tts/PocketTtsResourceDownloader.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <vector>

#include "foundation/HubFiles.hpp"
#include "sonaveil/foundation/AssetDownloader.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/foundation/ModelRegistry.hpp"
#include "sonaveil/tts/frontend/TtsCacheDirectory.hpp"

namespace sonaveil::PocketTtsResourceDownloader {

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Function-local static: built on first use, with thread-safe initialization.
const AppLogger& downloaderLogger() {
    static const AppLogger logger("PocketTtsResourceDownloader");
    return logger;
}

// Packs whose backfill failed in this process: a missing file stays missing on the hub, so every
// later load would otherwise wait on the same failing request.
struct BackfillFailures {
    std::mutex mutex;
    std::set<fs::path> folders;
};

// One instance for the process. Its mutex guards folders, which only grows until
// resetBackfillFailuresForTesting clears it.
BackfillFailures& backfillFailures() {
    static BackfillFailures failures;
    return failures;
}

// Uses symlink_status, so a symlink counts as present even if its target is gone; a filesystem
// error counts as absent.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::string fileURL(PocketTtsLanguage language, const std::string& file) {
    const std::string path =
        repositorySubdirectory(language) + "/" + std::string(ModelNames::PocketTTS::constantsFolder) + "/" + file;
    return ModelRegistry::resolveURL(remotePath(Repo::pocketTts), hub::percentEncodePath(path));
}

// One GET of at most `byteLimit` bytes; the body is checked before it replaces the target, so
// an error page never becomes the file.
std::size_t fetchFile(const std::string& description, const std::string& url,
                      const fs::path& target, std::uint64_t byteLimit,
                      const std::function<void(const Bytes&)>& check) {
    const Bytes bytes = AssetDownloader::fetchData(url, description, *DownloadUtils::sharedSession(),
                                                   downloaderLogger(), {}, byteLimit);
    // A throwing check stops here, before anything is written to target.
    check(bytes);
    AssetDownloader::TransferMode::defaultWriter(bytes, target);
    // Byte count of the written body, used by callers in their log lines.
    return bytes.size();
}

// Label "PocketTTS <language> (<precision>)" shared by ensureModels' log lines.
std::string cacheMessage(PocketTtsLanguage language, PocketTtsPrecision precision) {
    return "PocketTTS " + std::string(rawValue(language)) + " (" +
           std::string(precisionName(precision)) + ")";
}

}  // namespace

fs::path cacheBaseDirectory() { return TtsCacheDirectory::baseDirectory(); }

fs::path repositoryFolder(const fs::path& base) {
    return base / PocketTtsConstants::modelsDirectoryName / folderName(Repo::pocketTts);
}

// Filter for pack downloads, where true means skip. It skips a last component of .DS_Store or
// verify.wav, a name ending in .mlpackage, anything inside a .mlpackage directory, and any path
// with a component exactly "constants". For example, "en/constants/x.bin" is skipped at its second
// component, while "en/cond_step.mlmodelc/weights.bin" passes.
bool shouldSkipPackFile(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".DS_Store" || last == "verify.wav" || last.ends_with(".mlpackage")) return true;
    if (path.find(".mlpackage/") != std::string_view::npos) return true;
    // Walks the components split on '/'. With <=, a trailing empty component is still visited, and
    // end is clamped to size when no slash is left.
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "constants") return true;
        start = end + 1;
    }
    return false;
}

// Deletes the flow LM file of the other precision (flowLMFile(!useV2)). A failure is only logged,
// never thrown.
void removeUnusedVariants(const fs::path& languageRoot, bool useV2) {
    const std::string name(ModelNames::PocketTTS::flowLMFile(!useV2));
    const fs::path unused = languageRoot / name;
    if (!present(unused)) return;
    std::error_code ec;
    fs::remove_all(unused, ec);
    if (ec) {
        downloaderLogger().warning("Failed to remove unused PocketTTS variant " + name + ": " +
                                   ec.message());
    } else {
        downloaderLogger().info("Removed unused PocketTTS variant on disk: " + name);
    }
}

// Runs only when the file is absent. create_directories and fetchFile may throw, and ensureModels
// catches and records that. The body must be exactly bosBeforeVoiceBytes long, which is also the
// fetch limit.
void backfillBosBeforeVoice(const fs::path& languageRoot, PocketTtsLanguage language) {
    const fs::path constants = languageRoot / ModelNames::PocketTTS::constantsFolder;
    const fs::path target = constants / "bos_before_voice.bin";
    if (present(target)) return;
    fs::create_directories(constants);
    const std::string url = fileURL(language, "bos_before_voice.bin");
    const std::string raw(rawValue(language));
    downloaderLogger().info("Backfilling bos_before_voice.bin for cached " + raw + " pack...");
    const std::size_t written = fetchFile(
        "bos_before_voice.bin (" + raw + ")", url, target, bosBeforeVoiceBytes, [](const Bytes& body) {
            if (body.size() != bosBeforeVoiceBytes) {
                throw PocketTTSError::processingFailed(
                    "bos_before_voice.bin has " + std::to_string(body.size()) + " bytes, expected " +
                    std::to_string(bosBeforeVoiceBytes));
            }
        });
    downloaderLogger().info("Wrote bos_before_voice.bin (" + std::to_string(written) + " bytes)");
}

// A cache hit needs every required name present; it then backfills at most once per failed pack
// per process, never throws from that, and returns. Otherwise it downloads the language
// subdirectory, removes the other precision's flow LM file and rechecks. Only int8 selects the v2
// name set.
fs::path ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                      PocketTtsPrecision precision,
                      const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path base = directory ? *directory : cacheBaseDirectory();
    const fs::path repository = repositoryFolder(base);
    const std::string sub = repositorySubdirectory(language);
    const fs::path languageRoot = repository / sub;
    const bool useV2 = precision == PocketTtsPrecision::int8;
    const ModelNames::NameSet required = ModelNames::PocketTTS::requiredModels(useV2);
    // Returns the first required name, in the set's iteration order, that is missing on disk, or
    // nullopt when all are present.
    const auto firstMissing = [&]() -> std::optional<std::string> {
        for (const std::string& name : required) {
            if (!present(languageRoot / name)) return name;
        }
        return std::nullopt;
    };
    const std::string raw(rawValue(language));

    if (!firstMissing()) {
        downloaderLogger().info(cacheMessage(language, precision) + " models found in cache");
        BackfillFailures& failures = backfillFailures();
        bool failedBefore = false;
        {
            std::lock_guard lock(failures.mutex);
            // The flag is read and the lock released before the network call, so other packs'
            // loads do not wait on this fetch.
            failedBefore = failures.folders.contains(languageRoot);
        }
        if (!failedBefore) {
            try {
                backfillBosBeforeVoice(languageRoot, language);
            } catch (const std::exception& error) {
                {
                    std::lock_guard lock(failures.mutex);
                    failures.folders.insert(languageRoot);
                }
                downloaderLogger().warning(
                    "Failed to backfill bos_before_voice.bin for " + raw + ": " + error.what() +
                    ". Cloned-voice v1 prefill will fail "
                    "until this file is available; shipped snapshot voices are unaffected.");
            }
        }
        return languageRoot;
    }

    downloaderLogger().info("Downloading " + cacheMessage(language, precision) +
                            " language pack from HuggingFace (" + sub + ")...");
    DownloadUtils::downloadSubdirectory(
        Repo::pocketTts, sub, repository, progressHandler,
        [](const std::string& path) { return shouldSkipPackFile(path); });
    // Runs only after a download; a pack found in cache is not pruned.
    removeUnusedVariants(languageRoot, useV2);
    // A listing that lacked an entry would otherwise fail later as a model that will not load.
    if (const auto missing = firstMissing()) {
        throw PocketTTSError::downloadFailed("PocketTTS " + raw + " language pack has no " +
                                             *missing + " after its download");
    }
    return languageRoot;
}

// The encoder lives in the repository folder rather than under a language, so one copy serves
// every pack. Its name is downloaded as a subdirectory, and presence is rechecked afterwards so an
// empty result throws downloadFailed.
fs::path ensureMimiEncoder(const std::optional<fs::path>& directory) {
    const fs::path base = directory ? *directory : cacheBaseDirectory();
    const fs::path repository = repositoryFolder(base);
    const std::string name(ModelNames::PocketTTS::mimiEncoderV2File);
    const fs::path encoder = repository / name;
    if (present(encoder)) {
        downloaderLogger().info("Mimi encoder found in cache");
        return encoder;
    }
    fs::create_directories(repository);
    downloaderLogger().info("Downloading Mimi encoder for voice cloning...");
    DownloadUtils::downloadSubdirectory(Repo::pocketTts, name, repository);
    if (!present(encoder)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return encoder;
}

// A name that sanitizes to empty is rejected before any path is built. A cached file is loaded by
// the name as given. Otherwise the prompt is fetched up to maxVoiceBytes and parsed once as a
// check, and a LoadError becomes processingFailed with nothing written. A good body is written and
// then read back through loadVoice.
PocketTtsVoiceData ensureVoice(std::string_view name, PocketTtsLanguage language,
                               const fs::path& languageRoot) {
    const std::string sanitized = PocketTtsConstantsLoader::sanitizedVoiceName(name);
    if (sanitized.empty()) {
        throw PocketTTSError::processingFailed("Invalid voice name: " + std::string(name));
    }
    const std::string file = sanitized + ".safetensors";
    const fs::path voiceFile = languageRoot / ModelNames::PocketTTS::constantsFolder / file;
    if (present(voiceFile)) return PocketTtsConstantsLoader::loadVoice(name, languageRoot);

    const std::string url = fileURL(language, file);
    const std::string raw(rawValue(language));
    downloaderLogger().info("Downloading voice '" + sanitized + "' for " + raw +
                            " from HuggingFace (" + file + ")...");
    const std::size_t bytes = fetchFile(
        sanitized + " voice prompt (" + raw + ")", url, voiceFile, maxVoiceBytes,
        [&](const Bytes& body) {
            try {
                PocketTtsConstantsLoader::parseVoice(std::span<const std::uint8_t>(body), sanitized);
            } catch (const PocketTtsConstantsLoader::LoadError& error) {
                throw PocketTTSError::processingFailed(file + " is not a voice: " + error.what());
            }
        });
    // Integer kilobytes: a 1536-byte prompt logs as 1 KB.
    downloaderLogger().info("Downloaded voice '" + sanitized + "' (" + std::to_string(bytes / 1024) +
                            " KB)");
    return PocketTtsConstantsLoader::loadVoice(name, languageRoot);
}

// Clears the failure set, so the next ensureModels on a cached pack tries the backfill again.
void resetBackfillFailuresForTesting() {
    BackfillFailures& failures = backfillFailures();
    std::lock_guard lock(failures.mutex);
    failures.folders.clear();
}

}  // namespace sonaveil::PocketTtsResourceDownloader
