/*
 * Maps each AsrModelVersion to its fixed properties: raw byte, case name, repository, decoder
 * layer count, encoder hidden size, blank id, model file names and required file set. Each
 * function is a pure switch or comparison on the version. When a version holds a value outside the
 * named cases, the switches fall back to v3's values; jointFile and requiredModelFiles fall back
 * to the default ASR names instead.
 */
#include "sonaveil/asr/AsrModelVersion.hpp"

namespace sonaveil {

const std::vector<AsrModelVersion>& allAsrModelVersions() {
    static const std::vector<AsrModelVersion> all = {
        AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m,
        AsrModelVersion::ctcZhCn, AsrModelVersion::tdtJa};
    return all;
}

std::uint8_t toRawValue(AsrModelVersion version) noexcept {
    return static_cast<std::uint8_t>(version);
}

// Any raw value up to tdtJa's is cast directly; larger values give nullopt.
std::optional<AsrModelVersion> asrModelVersionFromRawValue(std::uint8_t raw) noexcept {
    if (raw > toRawValue(AsrModelVersion::tdtJa)) return std::nullopt;
    return static_cast<AsrModelVersion>(raw);
}

std::string_view caseName(AsrModelVersion version) noexcept {
    switch (version) {
        case AsrModelVersion::v2:
            return "v2";
        case AsrModelVersion::v3:
            return "v3";
        case AsrModelVersion::tdtCtc110m:
            return "tdtCtc110m";
        case AsrModelVersion::ctcZhCn:
            return "ctcZhCn";
        case AsrModelVersion::tdtJa:
            return "tdtJa";
    }
    return "v3";
}

Repo repo(AsrModelVersion version) noexcept {
    switch (version) {
        case AsrModelVersion::v2:
            return Repo::parakeetV2;
        case AsrModelVersion::v3:
            return Repo::parakeetV3;
        case AsrModelVersion::tdtCtc110m:
            return Repo::parakeetTdtCtc110m;
        case AsrModelVersion::ctcZhCn:
            return Repo::parakeetCtcZhCn;
        case AsrModelVersion::tdtJa:
            return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

// AsrManager::decoderLayerCount reports this for the stored version.
int decoderLayers(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

int encoderHiddenSize(AsrModelVersion version) noexcept {
    // runChunkInference passes this into the decoding configuration.
    return version == AsrModelVersion::tdtCtc110m ? 512 : 1024;
}

// v2 and tdtCtc110m share one value. runChunkInference writes the result into TdtConfig::blankId.
int blankId(AsrModelVersion version) noexcept {
    switch (version) {
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m:
            return 1024;
        case AsrModelVersion::v3:
            return 8192;
        case AsrModelVersion::ctcZhCn:
            return 7000;
        case AsrModelVersion::tdtJa:
            return 3072;
    }
    return 8192;
}

// For this version, AsrManager::isAvailable does not require a separate encoder.
bool hasFusedEncoder(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::tdtCtc110m;
}

bool isCtcOnly(AsrModelVersion version) noexcept { return version == AsrModelVersion::ctcZhCn; }

std::string_view encoderFile(AsrModelVersion version, ParakeetEncoderPrecision precision) noexcept {
    // Only v3 picks its encoder file by precision; all other versions use the int8 name whatever
    // the precision.
    return version == AsrModelVersion::v3 ? ModelNames::ASR::encoderFile(precision)
                                          : ModelNames::ASR::encoderInt8File;
}

std::string_view decoderFile(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile
                                             : ModelNames::ASR::decoderFile;
}

std::string_view jointFile(AsrModelVersion version) noexcept {
    switch (version) {
        case AsrModelVersion::v3:
            return ModelNames::ASR::jointDecisionV3File;
        case AsrModelVersion::tdtJa:
            return ModelNames::TDTJa::jointFile;
        default:
            return ModelNames::ASR::jointDecisionFile;
    }
}

std::string_view vocabularyFile(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile
                                             : ModelNames::ASR::vocabularyFile;
}

// Precision matters only for v3. The v2 and ctcZhCn versions fall through to the default set.
ModelNames::NameSet requiredModelFiles(AsrModelVersion version,
                                       ParakeetEncoderPrecision precision) {
    switch (version) {
        case AsrModelVersion::v3:
            return ModelNames::ASR::requiredModels(precision);
        case AsrModelVersion::tdtCtc110m:
            return ModelNames::ASR::requiredModelsFused();
        case AsrModelVersion::tdtJa:
            return ModelNames::TDTJa::requiredModels();
        case AsrModelVersion::v2:
        case AsrModelVersion::ctcZhCn:  // checked against the standard set
            break;
    }
    return ModelNames::ASR::requiredModels();
}

}  // namespace sonaveil
