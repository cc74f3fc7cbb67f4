#pragma once
// The catalogue of model repositories on the model hub, all owned by one account. Each case
// knows its hub identifier, the hub repository that is cloned, an optional folder inside it
// and the local cache folder.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonaveil {

enum class Repo : std::uint8_t {
    vad,
    parakeetV3,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    parakeetCtcZhCn,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming1120,
    nemotronStreaming560,
    nemotronStreaming160,
    nemotronStreaming80,
    diarizer,
    kokoro,
    dedaduRav,
    dedaduRavZh,
    sortformer,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    qwen3Asr,
    qwen3AsrInt8,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    magpieTts,
    styletts2,
    supertonic3,
};

// Every case, in catalogue order.
const std::array<Repo, 32>& allRepos();

// The full hub identifier: "Veltrion/" + name.
std::string toRawValue(Repo repo);
// The case whose identifier equals `raw` exactly (case-sensitive).
std::optional<Repo> repoFromRawValue(std::string_view raw);

// The repository name without the owner; includes the folder for cases that live in a folder
// of a shared hub repository.
std::string_view name(Repo repo);
// The hub repository that is downloaded; shared by cases that live in one repository.
std::string remotePath(Repo repo);
// The folder inside the hub repository that holds this case's files.
std::optional<std::string_view> subPath(Repo repo);
// The local cache folder relative to a models root; may contain "/".
std::string folderName(Repo repo);

// The encoder build of the Parakeet TDT v3 model set.
enum class ParakeetEncoderPrecision { int8, int4 };

const std::array<ParakeetEncoderPrecision, 2>& allParakeetEncoderPrecisions();
std::string_view toRawValue(ParakeetEncoderPrecision precision);
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view raw);

}  // namespace sonaveil
