/*
 * Maps the variant and stage enumerations to their text names, model file names, default voices
 * and repositories, and loads voice packs. Stage lookups go through one table indexed by the
 * enumerator's value, while parsing from text scans that table or the variant list for an exact
 * match. A voice pack is a fixed-size block of float32 values read from a little-endian file. Its
 * size is checked before any bytes are read, and styleVectors slices one row into the two style
 * halves the synthesizer takes.
 */
#include "sonaveil/tts/kokoro/DedaduRavTypes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "files/RegularFile.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"

namespace sonaveil {

namespace {

struct DedaduRavStageNames {
    DedaduRavStage stage;
    std::string_view raw;
    std::string_view bundle;
};

// Indexed directly by the stage's numeric value, so the entries must stay in the enumerators'
// order.
constexpr DedaduRavStageNames kDedaduRavStageNames[] = {
    {DedaduRavStage::albert, "albert", ModelNames::DedaduRav::albertFile},
    {DedaduRavStage::postAlbert, "postAlbert", ModelNames::DedaduRav::postAlbertFile},
    {DedaduRavStage::alignment, "alignment", ModelNames::DedaduRav::alignmentFile},
    {DedaduRavStage::prosody, "prosody", ModelNames::DedaduRav::prosodyFile},
    {DedaduRavStage::noise, "noise", ModelNames::DedaduRav::noiseFile},
    {DedaduRavStage::vocoder, "vocoder", ModelNames::DedaduRav::vocoderFile},
    {DedaduRavStage::tail, "tail", ModelNames::DedaduRav::tailFile},
};

const DedaduRavStageNames& dedaduRavStageNames(DedaduRavStage stage) {
    return kDedaduRavStageNames[static_cast<std::size_t>(stage)];
}

}  // namespace

const std::array<DedaduRavVariant, 2>& allDedaduRavVariants() {
    static const std::array<DedaduRavVariant, 2> all{DedaduRavVariant::english,
                                                     DedaduRavVariant::mandarin};
    return all;
}

// Any value other than english maps to "mandarin".
std::string_view toRawValue(DedaduRavVariant variant) {
    return variant == DedaduRavVariant::english ? "english" : "mandarin";
}

// Case-sensitive exact match against each variant's raw name; any other text gives nullopt.
std::optional<DedaduRavVariant> dedaduRavVariantFromRawValue(std::string_view raw) {
    for (const DedaduRavVariant v : allDedaduRavVariants()) {
        if (toRawValue(v) == raw) return v;
    }
    return std::nullopt;
}

std::string_view defaultVoice(DedaduRavVariant variant) {
    return variant == DedaduRavVariant::english ? DedaduRavConstants::defaultEnglishVoice
                                                : DedaduRavConstants::defaultMandarinVoice;
}

Repo repo(DedaduRavVariant variant) {
    return variant == DedaduRavVariant::english ? Repo::dedaduRav : Repo::dedaduRavZh;
}

const std::array<DedaduRavStage, 7>& allDedaduRavStages() {
    static const std::array<DedaduRavStage, 7> all{
        DedaduRavStage::albert,  DedaduRavStage::postAlbert, DedaduRavStage::alignment,
        DedaduRavStage::prosody, DedaduRavStage::noise,      DedaduRavStage::vocoder,
        DedaduRavStage::tail};
    return all;
}

std::string_view toRawValue(DedaduRavStage stage) { return dedaduRavStageNames(stage).raw; }

// Scans the stage table for an exact raw name; unknown text gives nullopt.
std::optional<DedaduRavStage> dedaduRavStageFromRawValue(std::string_view raw) {
    for (const DedaduRavStageNames& names : kDedaduRavStageNames) {
        if (names.raw == raw) return names.stage;
    }
    return std::nullopt;
}

std::string_view modelFileName(DedaduRavStage stage) { return dedaduRavStageNames(stage).bundle; }

// The element count must equal valueCount exactly, whichever path builds the pack.
DedaduRavVoicePack::DedaduRavVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (storage_.size() != valueCount) {
        throw RavareDerIduzi::invalidVoicePack("expected " + std::to_string(valueCount) +
                                               " fp32 elements, got " +
                                               std::to_string(storage_.size()));
    }
}

// checkFileSize has already tied bytes.size() to fileSize before the copy. The bytes are copied as
// native floats, so the static_assert stops builds on big-endian targets, where the file's byte
// order would not match.
DedaduRavVoicePack DedaduRavVoicePack::fromBytes(std::span<const std::uint8_t> bytes) {
    checkFileSize(bytes.size());
    static_assert(std::endian::native == std::endian::little, "voice packs are little-endian");
    std::vector<float> values(valueCount);
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return DedaduRavVoicePack(std::move(values));
}

DedaduRavVoicePack DedaduRavVoicePack::contentsOf(const std::filesystem::path& file) {
    std::error_code ec;
    // exists with an error code returns false when the query itself fails, so such a failure is
    // also reported as a missing pack.
    if (!std::filesystem::exists(file, ec)) throw RavareDerIduzi::voicePackMissing(file);
    platform::files::RegularFile input(file);
    // Checked before reading, so a huge file is refused without being read.
    checkFileSize(input.size());
    const std::string bytes = input.readAll();
    return fromBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Rejects in two steps: first a size that is not a whole number of floats, then a size that
// differs from fileSize, which is reported as an element count.
void DedaduRavVoicePack::checkFileSize(std::uint64_t size) {
    if (size % sizeof(float) != 0) {
        throw RavareDerIduzi::invalidVoicePack("file size " + std::to_string(size) +
                                               " is not a multiple of sizeof(Float)=4");
    }
    if (size != fileSize) {
        throw RavareDerIduzi::invalidVoicePack("expected " + std::to_string(valueCount) +
                                               " fp32 elements, got " +
                                               std::to_string(size / sizeof(float)));
    }
}

// Picks the row for the phoneme count, clamped to the table: a count of 0 or 1 reads row 0, and a
// count past voicePackRows reads the last row. Within the row, the first half is styleTimbre and
// the second half is styleS.
DedaduRavVoicePack::StyleVectors DedaduRavVoicePack::styleVectors(std::int64_t phonemeCount) const {
    const std::int64_t row =
        std::clamp<std::int64_t>(phonemeCount - 1, 0, DedaduRavConstants::voicePackRows - 1);
    const auto base = static_cast<std::ptrdiff_t>(row * DedaduRavConstants::styleVectorLength);
    const auto half = DedaduRavConstants::styleVectorLength / 2;
    StyleVectors out;
    out.styleTimbre.assign(storage_.begin() + base, storage_.begin() + base + half);
    out.styleS.assign(storage_.begin() + base + half, storage_.begin() + base + 2 * half);
    return out;
}

}  // namespace sonaveil
