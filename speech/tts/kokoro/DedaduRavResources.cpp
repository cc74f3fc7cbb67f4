/*
 * Finds or downloads what DedaduRav synthesis needs on disk, and parses the vocab. Each ensure
 * function checks the cache first and fetches only what is missing. Whole repositories go through
 * DownloadUtils::downloadRepo; single files go through fetchRemote with a byte cap and are written
 * by the asset downloader's default writer. Model, voice-pack and pinyin-dictionary failures
 * throw, while jieba HMM and g2pW helpers return nullopt on failure so Mandarin G2P can run with
 * less. DedaduRavVocab maps single grapheme clusters to 32-bit token ids and wraps encoded
 * phonemes in BOS and EOS ids.
 */
#include "sonaveil/tts/kokoro/DedaduRavResources.hpp"

#include <limits>
#include <utility>

#include "files/RegularFile.hpp"
#include "foundation/HubFiles.hpp"
#include "foundation/JsonFields.hpp"
#include "foundation/UnicodeText.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AssetDownloader.hpp"
#include "sonaveil/foundation/ModelRegistry.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/tts/frontend/TtsCacheDirectory.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"

namespace sonaveil {

namespace fs = std::filesystem;

namespace DedaduRavResourceDownloader {
namespace {

// One logger, built on first use and shared by every downloader here.
const AppLogger& kokoroDownloaderLogger() {
    static const AppLogger logger("DedaduRavResourceDownloader");
    return logger;
}

using FileList = std::vector<std::pair<std::string_view, std::string_view>>;

// Pairs of local and remote file names. In each list here, both halves are the same constant.
const FileList& mandarinDictionaryFiles() {
    static const FileList list{
        {DedaduRavConstants::pinyinPhrasesFile, DedaduRavConstants::pinyinPhrasesFile},
        {DedaduRavConstants::pinyinSingleFile, DedaduRavConstants::pinyinSingleFile}};
    return list;
}

const FileList& jiebaFiles() {
    static const FileList list{
        {DedaduRavConstants::jiebaHmmStartFile, DedaduRavConstants::jiebaHmmStartFile},
        {DedaduRavConstants::jiebaHmmTransFile, DedaduRavConstants::jiebaHmmTransFile},
        {DedaduRavConstants::jiebaHmmEmitFile, DedaduRavConstants::jiebaHmmEmitFile}};
    return list;
}

const FileList& g2pwFiles() {
    static const FileList list{
        {DedaduRavConstants::g2pwVocabFile, DedaduRavConstants::g2pwVocabFile},
        {DedaduRavConstants::polyphonicCharsFile, DedaduRavConstants::polyphonicCharsFile}};
    return list;
}

// Filesystem errors are swallowed, so a path that cannot be checked counts as absent and is
// fetched again.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// An empty name set counts as all present.
bool allPresent(const fs::path& folder, const ModelNames::NameSet& names) {
    for (const std::string& name : names) {
        if (!present(folder / name)) return false;
    }
    return true;
}

// Uses truncating division, so 1500 bytes shows as "1".
std::string kilobytes(std::size_t bytes) { return std::to_string(bytes / 1024); }

// One file of the Kokoro repository into memory, bounded before anything is kept.
std::vector<std::uint8_t> fetchRemote(const std::string& remotePath, const std::string& description,
                                      std::uint64_t byteLimit) {
    // The remote path is percent-encoded before it is resolved against the repository id, so names
    // with spaces or non-ASCII characters survive in the URL.
    const std::string url =
        ModelRegistry::resolveURL(DedaduRavConstants::repoId, hub::percentEncodePath(remotePath));
    const auto session = DownloadUtils::sharedSession();
    // The limit is passed to fetchData, which is what bounds the body size.
    return AssetDownloader::fetchData(url, description, *session, kokoroDownloaderLogger(), {},
                                      byteLimit);
}

void createFolder(const fs::path& folder) {
    // create_directories throws on failure. The optional-asset callers catch this; the required
    // ones let it propagate.
    if (!present(folder)) fs::create_directories(folder);
}

}  // namespace

// Lives under the TTS cache base, which throws when there is no home folder or its path is not a
// directory.
fs::path cacheDirectory() { return TtsCacheDirectory::baseDirectory() / "Models"; }

fs::path ensureModels(DedaduRavVariant variant, const std::optional<fs::path>& directory,
                      const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : cacheDirectory();
    const Repo r = repo(variant);
    const fs::path repoFolder = root / folderName(r);
    // English and Mandarin check different required name sets.
    const auto& names = variant == DedaduRavVariant::english
                            ? ModelNames::DedaduRav::requiredModelsEnglish()
                            : ModelNames::DedaduRav::requiredModelsMandarin();
    const std::string raw(toRawValue(variant));
    // Only presence is checked. A half-written model folder passes here and is handled when
    // loading it fails.
    if (allPresent(repoFolder, names)) {
        kokoroDownloaderLogger().info("DedaduRav " + raw + " models found in cache at " +
                                      repoFolder.string());
        return repoFolder;
    }
    kokoroDownloaderLogger().info("Downloading DedaduRav " + raw + " models from HuggingFace...");
    // The folder is returned without checking its contents again after the download.
    DownloadUtils::downloadRepo(r, root, std::nullopt, {}, progressHandler);
    return repoFolder;
}

void ensureG2PAssets(const std::optional<fs::path>& directory,
                     const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : cacheDirectory();
    // Returns early only when every required G2P name is present in the Repo::kokoro folder under
    // this root.
    if (allPresent(root / folderName(Repo::kokoro), ModelNames::G2P::requiredModels())) return;
    kokoroDownloaderLogger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    DownloadUtils::downloadRepo(Repo::kokoro, root, std::string("g2p-only"), {}, progressHandler);
}

// Keeps only letters, numbers and underscores, so "a_b1" stays and "../x" becomes "x". No path
// separator can reach the file path.
std::string sanitizedVoiceName(std::string_view name) {
    std::string out;
    for (const char32_t c : unicode::scalars(name)) {
        if (c == U'_' || unicode::isLetter(c) || unicode::isNumber(c)) unicode::appendUtf8(out, c);
    }
    return out;
}

fs::path ensureVoicePack(std::string_view name, const fs::path& repoDirectory,
                         DedaduRavVariant variant) {
    const std::string sanitized = sanitizedVoiceName(name);
    // A name with no allowed character, such as "..", is refused.
    if (sanitized.empty()) {
        throw RavareDerIduzi::downloadFailed("Invalid voice name: " + std::string(name));
    }
    // English packs sit at the repository root and other variants' packs under voices/: "x" gives
    // x.bin or voices/x.bin.
    const std::string relative =
        (variant == DedaduRavVariant::english ? "" : "voices/") + sanitized + ".bin";
    const fs::path destination = repoDirectory / relative;
    if (present(destination)) return destination;
    createFolder(destination.parent_path());
    const std::string raw(toRawValue(variant));
    kokoroDownloaderLogger().info("Downloading voice pack '" + sanitized + "' (" + raw +
                                  ") from HuggingFace...");
    const auto sub = subPath(repo(variant));
    // The variant's repository sub path, if any, prefixes the remote name.
    const std::string remote = sub ? std::string(*sub) + "/" + relative : relative;
    std::vector<std::uint8_t> body;
    try {
        // The download is capped at the exact pack size, so an oversized body is stopped during
        // the transfer.
        body = fetchRemote(remote, sanitized + " voice pack", DedaduRavVoicePack::fileSize);
    } catch (const AssetDownloader::Error& e) {
        // Only the too-large case becomes an invalid-pack error. Other download errors pass
        // through unchanged.
        if (e.kind() != AssetDownloader::Error::Kind::tooLarge) throw;
        throw RavareDerIduzi::invalidVoicePack("file size is larger than " +
                                               std::to_string(DedaduRavVoicePack::fileSize));
    }
    // A pack of the wrong size is refused here rather than cached for every later load to fail.
    DedaduRavVoicePack::checkFileSize(body.size());
    // The pack is written only after the size check, so a short body never reaches the cache.
    AssetDownloader::TransferMode::defaultWriter(body, destination);
    kokoroDownloaderLogger().info("Downloaded voice pack '" + sanitized + "' (" +
                                  kilobytes(body.size()) + " KB)");
    return destination;
}

fs::path ensureMandarinG2PAssets(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / DedaduRavConstants::mandarinAssetsFolder;
    // A folder that cannot be created throws here, because unlike the jieba and g2pW assets these
    // dictionaries are required.
    createFolder(folder);
    for (const auto& [local, remote] : mandarinDictionaryFiles()) {
        const fs::path destination = folder / local;
        // Files already on disk are kept, and each missing one is capped at maxSingleFileBytes.
        if (present(destination)) continue;
        const std::string remoteName(remote);
        kokoroDownloaderLogger().info("Downloading Mandarin G2P asset '" + remoteName +
                                      "' from Veltrion/kokoro-82m-coreml/ANE-zh/assets/...");
        const auto body = fetchRemote(
            std::string(DedaduRavConstants::mandarinAssetsRemotePath) + "/" + remoteName,
            "Mandarin G2P asset " + remoteName, maxSingleFileBytes);
        AssetDownloader::TransferMode::defaultWriter(body, destination);
        kokoroDownloaderLogger().info("Cached " + std::string(local) + " (" +
                                      kilobytes(body.size()) + " KB)");
    }
    return folder;
}

std::optional<fs::path> ensureJiebaHmmAssets(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / DedaduRavConstants::mandarinAssetsFolder;
    try {
        createFolder(folder);
    } catch (const std::exception& e) {
        kokoroDownloaderLogger().warning(std::string("Could not create jieba HMM cache dir: ") +
                                         e.what());
        return std::nullopt;
    }
    // The first file that fails makes the HMM unavailable. Files fetched before it stay cached for
    // a later attempt.
    for (const auto& [local, remote] : jiebaFiles()) {
        const fs::path destination = folder / local;
        if (present(destination)) continue;
        const std::string remoteName(remote);
        try {
            kokoroDownloaderLogger().info("Downloading jieba HMM asset '" + remoteName +
                                          "' from Veltrion/kokoro-82m-coreml/ANE-zh/assets/...");
            const auto body = fetchRemote(
                std::string(DedaduRavConstants::mandarinAssetsRemotePath) + "/" + remoteName,
                "jieba HMM asset " + remoteName, maxSingleFileBytes);
            AssetDownloader::TransferMode::defaultWriter(body, destination);
            kokoroDownloaderLogger().info("Cached " + std::string(local) + " (" +
                                          kilobytes(body.size()) + " KB)");
        } catch (const std::exception& e) {
            kokoroDownloaderLogger().warning("Jieba HMM asset '" + remoteName + "' unavailable (" +
                                             e.what() + "); HMM segmentation disabled.");
            return std::nullopt;
        }
    }
    return folder;
}

std::optional<fs::path> ensureG2pwAssets(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / DedaduRavConstants::g2pwFolder;
    try {
        createFolder(folder);
    } catch (const std::exception& e) {
        kokoroDownloaderLogger().info(
            std::string("g2pW assets unavailable (could not create cache dir: ") + e.what() + ")");
        return std::nullopt;
    }
    // As with jieba, the first failing file turns g2pW off, and earlier fetched files stay on
    // disk.
    for (const auto& [local, remote] : g2pwFiles()) {
        const fs::path destination = folder / local;
        if (present(destination)) continue;
        const std::string remoteName(remote);
        try {
            const auto body =
                fetchRemote(std::string(DedaduRavConstants::g2pwRemotePath) + "/" + remoteName,
                            "Mandarin g2pW asset " + remoteName, maxSingleFileBytes);
            AssetDownloader::TransferMode::defaultWriter(body, destination);
            kokoroDownloaderLogger().info("Cached " + std::string(local) + " (" +
                                          kilobytes(body.size()) + " KB)");
        } catch (const std::exception& e) {
            kokoroDownloaderLogger().info("g2pW asset '" + remoteName + "' unavailable (" +
                                          e.what() + ") \u2014 Mandarin G2P will run dict-only");
            return std::nullopt;
        }
    }
    // The model bundle is not in the fetched list. It is only checked for here, and g2pW stays off
    // without it.
    const fs::path bundle = folder / DedaduRavConstants::g2pwModelFile;
    if (!present(bundle)) {
        kokoroDownloaderLogger().info("g2pW CoreML bundle missing at " + bundle.string() +
                                      " \u2014 Mandarin G2P will run dict-only");
        return std::nullopt;
    }
    return folder;
}

}  // namespace DedaduRavResourceDownloader

DedaduRavVocab DedaduRavVocab::load(const fs::path& file) {
    std::error_code ec;
    // A missing file gets its own error before any read is attempted.
    if (!fs::exists(file, ec)) throw RavareDerIduzi::vocabMissing(file);
    platform::files::RegularFile input(file);
    return parse(input.readAll(), file);
}

DedaduRavVocab DedaduRavVocab::parse(std::string_view text, const fs::path& file) {
    const json::Json document = json::parse(text);
    if (!document.is_object()) {
        throw RavareDerIduzi::vocabParseFailed(file, "expected top-level JSON object");
    }
    Map map;
    for (const auto& [key, value] : document.items()) {
        // Keys that are not exactly one grapheme cluster, and non-integer values, are skipped
        // silently. encode looks up single clusters, so such keys could never match.
        if (StringUtils::graphemeClusters(key).size() != 1) continue;
        if (!value.is_number_integer()) continue;
        // Unsigned and signed values are range-checked separately: 3000000000 exceeds the int32
        // maximum and throws, while -1 fits.
        const bool fits =
            value.is_number_unsigned()
                ? value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                      value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
        if (!fits) {
            throw RavareDerIduzi::vocabParseFailed(
                file, "id of '" + hub::printable(key) + "' is outside the signed 32-bit range");
        }
        // The value is known to fit, so the narrowing cast keeps it exactly.
        map[key] = static_cast<std::int32_t>(value.get<std::int64_t>());
    }
    return DedaduRavVocab(std::move(map));
}

std::vector<std::int32_t> DedaduRavVocab::encode(std::string_view phonemes) const {
    const std::vector<std::string> characters = StringUtils::graphemeClusters(phonemes);
    const auto count = static_cast<std::int64_t>(characters.size());
    // The limit counts phoneme clusters before BOS and EOS are added.
    if (count > DedaduRavConstants::maxPhonemeLength) {
        throw RavareDerIduzi::phonemeSequenceTooLong(count);
    }
    std::vector<std::int32_t> ids;
    // The extra 2 leaves room for BOS and EOS.
    ids.reserve(characters.size() + 2);
    ids.push_back(DedaduRavConstants::bosTokenId);
    for (const std::string& c : characters) {
        // Clusters absent from the vocab are dropped silently: "ab?" with "?" unmapped encodes as
        // BOS, a, b, EOS.
        if (const auto found = map_.find(c); found != map_.end()) ids.push_back(found->second);
    }
    ids.push_back(DedaduRavConstants::eosTokenId);
    return ids;
}

}  // namespace sonaveil
