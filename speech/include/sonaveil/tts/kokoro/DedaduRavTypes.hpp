#pragma once
// What every piece of the Kokoro engine shares: the language variants, the fixed names and
// numbers, the seven stages in running order, and the voice pack (510 style rows of 256 floats).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil {

enum class DedaduRavVariant { english, mandarin };

// Every variant, in declaration order.
const std::array<DedaduRavVariant, 2>& allDedaduRavVariants();
std::string_view toRawValue(DedaduRavVariant variant);
// Exactly "english" or "mandarin".
std::optional<DedaduRavVariant> dedaduRavVariantFromRawValue(std::string_view raw);
// "af_heart" or "zf_001".
std::string_view defaultVoice(DedaduRavVariant variant);
// The model repository of the variant.
Repo repo(DedaduRavVariant variant);

namespace DedaduRavConstants {
inline constexpr std::int64_t sampleRate = 24000;
inline constexpr std::int32_t bosTokenId = 0;
inline constexpr std::int32_t eosTokenId = 0;
inline constexpr std::int64_t maxInputIds = 512;
inline constexpr std::int64_t maxPhonemeLength = 510;
inline constexpr std::int64_t voicePackRows = 510;
inline constexpr std::int64_t styleVectorLength = 256;
inline constexpr std::int64_t maxAcousticFrames = 2000;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr std::string_view defaultEnglishVoice = "af_heart";
inline constexpr std::string_view defaultMandarinVoice = "zf_001";
inline constexpr std::string_view repoId = "Veltrion/kokoro-82m-coreml";
inline constexpr std::string_view mandarinAssetsFolder = "g2p";
inline constexpr std::string_view mandarinAssetsRemotePath = "ANE-zh/assets";
inline constexpr std::string_view pinyinSingleFile = "pinyin_single.bin";
inline constexpr std::string_view pinyinPhrasesFile = "pinyin_phrases.bin";
inline constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view g2pwFolder = "g2pw";
inline constexpr std::string_view g2pwRemotePath = "ANE-zh/g2pw";
inline constexpr std::string_view g2pwModelFile = "g2pw.mlmodelc";
inline constexpr std::string_view g2pwVocabFile = "vocab.txt";
inline constexpr std::string_view polyphonicCharsFile = "POLYPHONIC_CHARS.txt";
}  // namespace DedaduRavConstants

enum class DedaduRavStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

// Every stage, in declaration and running order.
const std::array<DedaduRavStage, 7>& allDedaduRavStages();
std::string_view toRawValue(DedaduRavStage stage);
// The seven raw values exactly (case-sensitive).
std::optional<DedaduRavStage> dedaduRavStageFromRawValue(std::string_view raw);
// "KokoroAlbert.mlmodelc" ...
std::string_view modelFileName(DedaduRavStage stage);

class DedaduRavVoicePack {
  public:
    static constexpr std::size_t valueCount = 130560;
    static constexpr std::uint64_t fileSize = valueCount * sizeof(float);

    // Reads a headerless file of little-endian floats, opened only when it is a regular file.
    // Throws RavareDerIduzi (voicePackMissing, invalidVoicePack) or the read error.
    static DedaduRavVoicePack contentsOf(const std::filesystem::path& file);
    // The file's bytes. Throws RavareDerIduzi (invalidVoicePack).
    static DedaduRavVoicePack fromBytes(std::span<const std::uint8_t> bytes);
    // Throws RavareDerIduzi (invalidVoicePack) unless there are exactly valueCount values.
    explicit DedaduRavVoicePack(std::vector<float> storage);
    // Throws RavareDerIduzi (invalidVoicePack) for any size but fileSize, with the texts of a
    // size that is no multiple of 4 or of a wrong value count.
    static void checkFileSize(std::uint64_t size);

    struct StyleVectors {
        std::vector<float> styleS;       // values 128..255 of the row
        std::vector<float> styleTimbre;  // values 0..127 of the row
    };
    // Row phonemeCount - 1, held within 0..509.
    StyleVectors styleVectors(std::int64_t phonemeCount) const;

    const std::vector<float>& storage() const noexcept { return storage_; }

  private:
    std::vector<float> storage_;
};

}  // namespace sonaveil
