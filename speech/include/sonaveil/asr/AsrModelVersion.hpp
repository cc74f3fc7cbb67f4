#pragma once
// The Parakeet model versions with their hub repository, files and sizes.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil {

enum class AsrModelVersion : std::uint8_t {
    v2 = 0,
    v3 = 1,
    tdtCtc110m = 2,
    ctcZhCn = 3,
    tdtJa = 4
};

const std::vector<AsrModelVersion>& allAsrModelVersions();
std::uint8_t toRawValue(AsrModelVersion version) noexcept;
std::optional<AsrModelVersion> asrModelVersionFromRawValue(std::uint8_t raw) noexcept;

// The case name ("v2", "tdtCtc110m", ...), as log lines and error texts print it.
std::string_view caseName(AsrModelVersion version) noexcept;
// The hub repository of the version; its folder name is the version's local folder.
Repo repo(AsrModelVersion version) noexcept;

int decoderLayers(AsrModelVersion version) noexcept;
int encoderHiddenSize(AsrModelVersion version) noexcept;
int blankId(AsrModelVersion version) noexcept;
bool hasFusedEncoder(AsrModelVersion version) noexcept;
bool isCtcOnly(AsrModelVersion version) noexcept;

// The model folders a version needs (the encoder build matters for v3 only).
ModelNames::NameSet requiredModelFiles(
    AsrModelVersion version, ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
std::string_view encoderFile(AsrModelVersion version, ParakeetEncoderPrecision precision) noexcept;
std::string_view decoderFile(AsrModelVersion version) noexcept;
std::string_view jointFile(AsrModelVersion version) noexcept;
std::string_view vocabularyFile(AsrModelVersion version) noexcept;

}  // namespace sonaveil
