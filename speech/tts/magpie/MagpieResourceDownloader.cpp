/*
 * Makes sure the Magpie TTS model files and per-language tokenizer data are on disk, downloading
 * only what is missing. ensureModels uses the given root or a cache folder it creates. It pulls
 * the whole model repository when any required model is absent, and tries the optional
 * decoder_prefill model without failing on it. It then calls ensureTokenizerFiles for each
 * requested language, which asks MagpieTokenizerFiles for that language's file names. Each file
 * not yet present is fetched from the hub's tokenizer folder into the repository's tokenizer
 * folder.
 */
#include "sonaveil/tts/magpie/MagpieResourceDownloader.hpp"

#include <exception>

#include "foundation/HubFiles.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AssetDownloader.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/foundation/ModelRegistry.hpp"
#include "sonaveil/foundation/Repo.hpp"
#include "sonaveil/tts/frontend/TtsCacheDirectory.hpp"
#include "sonaveil/tts/magpie/MagpieConstants.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"

namespace sonaveil {

namespace fs = std::filesystem;

namespace {

const AppLogger& magpieDownloaderLogger() {
    static const AppLogger logger("MagpieResourceDownloader");
    return logger;
}

// This uses the error_code overload, so a filesystem error such as denied access reads as absent
// instead of throwing.
bool magpieDownloadPathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

// A value outside the listed cases falls through to the English tokenizer name.
std::string MagpieTokenizerFiles::tokenizerName(MagpieLanguage language) {
    switch (language) {
        case MagpieLanguage::english: return "english_phoneme";
        case MagpieLanguage::spanish: return "spanish_phoneme";
        case MagpieLanguage::german: return "german_phoneme";
        case MagpieLanguage::french: return "french_chartokenizer";
        case MagpieLanguage::italian: return "italian_phoneme";
        case MagpieLanguage::vietnamese: return "vietnamese_phoneme";
        case MagpieLanguage::mandarin: return "mandarin_phoneme";
        case MagpieLanguage::hindi: return "hindi_chartokenizer";
    }
    return "english_phoneme";
}

// French and Hindi use a character tokenizer and need only the id table, and German adds a
// heteronym list. Mandarin has a fixed list of seven files, some not prefixed with its tokenizer
// name. Every other language needs the id table and a phoneme dictionary.
std::vector<std::string> MagpieTokenizerFiles::files(MagpieLanguage language) {
    const std::string name = tokenizerName(language);
    switch (language) {
        case MagpieLanguage::french:
        case MagpieLanguage::hindi: return {name + "_token2id.json"};
        case MagpieLanguage::german:
            return {name + "_token2id.json", name + "_phoneme_dict.json",
                    name + "_heteronyms.json"};
        case MagpieLanguage::mandarin:
            return {"mandarin_phoneme_token2id.json",
                    "mandarin_phoneme_pinyin_dict.json",
                    "mandarin_phoneme_tone_dict.json",
                    "mandarin_phoneme_ascii_letter_dict.json",
                    "mandarin_pypinyin_char_dict.json",
                    "mandarin_pypinyin_phrase_dict.json",
                    "mandarin_jieba_dict.json"};
        default: return {name + "_token2id.json", name + "_phoneme_dict.json"};
    }
}

namespace MagpieResourceDownloader {

fs::path cacheDirectory() {
    const fs::path folder = TtsCacheDirectory::baseDirectory() / "Models";
    // create_directories throws if the folder cannot be made, so a caller never gets a path that
    // does not exist.
    if (!magpieDownloadPathExists(folder)) fs::create_directories(folder);
    return folder;
}

fs::path constantsURL(const fs::path& folder) {
    return folder / MagpieConstants::Files::constantsDirectory;
}

fs::path tokenizerURL(const fs::path& folder) {
    return folder / MagpieConstants::Files::tokenizerDirectory;
}

fs::path ensureModels(const std::set<MagpieLanguage>& languages,
                      const std::optional<fs::path>& directory, bool includePrefill,
                      const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : cacheDirectory();
    const fs::path repo = root / folderName(Repo::magpieTts);
    // The repository counts as complete only if every required model name exists as a path. Only
    // presence is checked, not contents.
    bool complete = true;
    for (const std::string& name : ModelNames::Magpie::requiredModels()) {
        if (!magpieDownloadPathExists(repo / name)) complete = false;
    }
    if (complete) {
        magpieDownloaderLogger().info("Magpie TTS models found in cache");
    } else {
        magpieDownloaderLogger().info("Downloading Magpie TTS models from HuggingFace\u2026");
        // One missing model is enough to trigger a download of the whole repository.
        DownloadUtils::downloadRepo(Repo::magpieTts, root, std::nullopt, {}, progressHandler);
    }
    const std::string prefill(MagpieConstants::Files::decoderPrefillFile);
    // Prefill is optional, and it is skipped when not requested or already present. A failed fetch
    // is only logged, and the caller still gets the repository path and falls back to stepwise
    // prefill.
    if (includePrefill && !magpieDownloadPathExists(repo / prefill)) {
        magpieDownloaderLogger().info("Fetching optional decoder_prefill model");
        try {
            DownloadUtils::downloadSubdirectory(Repo::magpieTts, prefill, repo);
        } catch (const std::exception& e) {
            magpieDownloaderLogger().warning(
                std::string("decoder_prefill unavailable; falling back to step-by-step prefill: ") +
                e.what());
        }
    }
    for (const MagpieLanguage language : languages) ensureTokenizerFiles(language, repo);
    return repo;
}

void ensureTokenizerFiles(MagpieLanguage language, const fs::path& repoDirectory) {
    const fs::path folder = tokenizerURL(repoDirectory);
    if (!magpieDownloadPathExists(folder)) fs::create_directories(folder);
    // The language code is kept so a failed fetch can be reported with it.
    const std::string code(toRawValue(language));
    const AppLogger& logger = magpieDownloaderLogger();
    for (const std::string& name : MagpieTokenizerFiles::files(language)) {
        const fs::path destination = folder / name;
        // Any existing file counts as present whatever its size, so a rerun fetches only the files
        // still missing.
        if (magpieDownloadPathExists(destination)) continue;
        const std::string remotePath =
            std::string(MagpieConstants::Files::tokenizerDirectory) + "/" + name;
        logger.info("Downloading Magpie tokenizer file: " + remotePath);
        std::string url;
        try {
            url = ModelRegistry::resolveURL(MagpieConstants::repoId,
                                            hub::percentEncodePath(remotePath));
        } catch (const std::exception& e) {
            // A URL that cannot be resolved is reported as a download failure, separately from a
            // failed fetch.
            throw MagpieError::downloadFailed("failed to resolve HF URL for " + remotePath + ": " +
                                              e.what());
        }
        try {
            // The body is fetched into memory, bounded by tokenizerFileByteLimit, and written only
            // once the fetch has succeeded.
            const std::vector<std::uint8_t> body = AssetDownloader::fetchData(
                url, "magpie tokenizer " + name, *DownloadUtils::sharedSession(), logger, {},
                tokenizerFileByteLimit);
            AssetDownloader::TransferMode::defaultWriter(body, destination);
        } catch (const std::exception&) {
            // The cause is dropped: what the caller needs is which file of which language.
            throw MagpieError::tokenizerDataMissing(code, name);
        }
    }
}

}  // namespace MagpieResourceDownloader

}  // namespace sonaveil
