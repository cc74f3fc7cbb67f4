#pragma once
// The files the Kokoro engine reads, made present in the synthesis cache before they are read:
// whole repositories through the hub client, single files (voice packs, the Mandarin front
// end's data) one by one. And the phoneme vocabulary "vocab.json" with its encoder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/tts/kokoro/DedaduRavTypes.hpp"

namespace sonaveil {

namespace DedaduRavResourceDownloader {

// Single files larger than this are refused before anything is written.
inline constexpr std::uint64_t maxSingleFileBytes = 64ull << 20;

// "Models" in the synthesis cache folder (the cache folder created when missing, this not).
std::filesystem::path cacheDirectory();

// The variant's repository folder below `directory` (default: cacheDirectory()), downloaded
// unless every entry of its presence set is there.
std::filesystem::path ensureModels(DedaduRavVariant variant,
                                   const std::optional<std::filesystem::path>& directory,
                                   const DownloadUtils::ProgressHandler& progressHandler = {});

// The shared English grapheme-to-phoneme folder "kokoro", downloaded unless complete.
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                     const DownloadUtils::ProgressHandler& progressHandler = {});

// Letters, numbers and "_" of the name, in order.
std::string sanitizedVoiceName(std::string_view name);

// The voice's file, fetched when missing. A body other than exactly 522,240 bytes is refused
// (RavareDerIduzi invalidVoicePack) and nothing is written. Throws RavareDerIduzi
// (downloadFailed) for a name without letter, number or "_", AssetDownloader::Error, the hub
// address error, or the file system's error.
std::filesystem::path ensureVoicePack(std::string_view name,
                                      const std::filesystem::path& repoDirectory,
                                      DedaduRavVariant variant);

// "g2p" holding both pinyin dictionary files; throws the first failure.
std::filesystem::path ensureMandarinG2PAssets(const std::filesystem::path& repoDirectory);
// "g2p" holding the three jieba files; none (with a warning) at the first failure.
std::optional<std::filesystem::path> ensureJiebaHmmAssets(
    const std::filesystem::path& repoDirectory);
// "g2pw" holding both g2pW text files and the model folder; none (with an info line) otherwise.
std::optional<std::filesystem::path> ensureG2pwAssets(const std::filesystem::path& repoDirectory);

}  // namespace DedaduRavResourceDownloader

// Phoneme character (one grapheme cluster) to id.
class DedaduRavVocab {
  public:
    using Map = std::unordered_map<std::string, std::int32_t>;

    DedaduRavVocab() = default;
    explicit DedaduRavVocab(Map map) : map_(std::move(map)) {}

    // Throws RavareDerIduzi (vocabMissing, vocabParseFailed), DecodingError for text that is no
    // JSON, or the read error. Only regular files are opened.
    static DedaduRavVocab load(const std::filesystem::path& file);
    // The JSON text of a vocabulary; `file` names it in errors.
    static DedaduRavVocab parse(std::string_view json, const std::filesystem::path& file);

    // 0, the id of every known character, 0. Throws RavareDerIduzi (phonemeSequenceTooLong)
    // for more than 510 characters.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;

    const Map& map() const noexcept { return map_; }

  private:
    Map map_;
};

}  // namespace sonaveil
