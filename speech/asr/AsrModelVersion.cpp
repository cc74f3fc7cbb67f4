#include "sonaveil/asr/AsrModelVersion.hpp"

namespace sonaveil {

namespace files = parakeet_files;

const std::vector<AsrModelVersion>& allAsrModelVersions() {
    static const std::vector<AsrModelVersion> all = {
        AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m,
        AsrModelVersion::ctcZhCn, AsrModelVersion::tdtJa};
    return all;
}

std::uint8_t toRawValue(AsrModelVersion version) noexcept {
    return static_cast<std::uint8_t>(version);
}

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

std::string_view hubRepositoryName(AsrModelVersion version) noexcept {
    switch (version) {
        case AsrModelVersion::v2:
            return "parakeet-tdt-0.6b-v2-coreml";
        case AsrModelVersion::v3:
            return "parakeet-tdt-0.6b-v3-coreml";
        case AsrModelVersion::tdtCtc110m:
            return "parakeet-tdt-ctc-110m-coreml";
        case AsrModelVersion::ctcZhCn:
            return "parakeet-ctc-0.6b-zh-cn-coreml";
        case AsrModelVersion::tdtJa:
            return "parakeet-0.6b-ja-coreml";
    }
    return "parakeet-tdt-0.6b-v3-coreml";
}

std::string_view folderName(AsrModelVersion version) noexcept {
    switch (version) {
        case AsrModelVersion::v2:
            return "parakeet-tdt-0.6b-v2";
        case AsrModelVersion::v3:
            return "parakeet-tdt-0.6b-v3";
        case AsrModelVersion::tdtCtc110m:
            return "parakeet-tdt-ctc-110m";
        case AsrModelVersion::ctcZhCn:
            return "parakeet-ctc-zh-cn";
        case AsrModelVersion::tdtJa:
            return "parakeet-ja";
    }
    return "parakeet-tdt-0.6b-v3";
}

int decoderLayers(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

int encoderHiddenSize(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::tdtCtc110m ? 512 : 1024;
}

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

bool hasFusedEncoder(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::tdtCtc110m;
}

bool isCtcOnly(AsrModelVersion version) noexcept { return version == AsrModelVersion::ctcZhCn; }

std::string_view encoderFile(AsrModelVersion version, files::EncoderPrecision precision) noexcept {
    if (version == AsrModelVersion::v3 && precision == files::EncoderPrecision::int4)
        return files::encoderInt4;
    return files::encoder;
}

std::string_view decoderFile(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::tdtJa ? files::decoderJa : files::decoder;
}

std::string_view jointFile(AsrModelVersion version) noexcept {
    switch (version) {
        case AsrModelVersion::v3:
            return files::jointV3;
        case AsrModelVersion::tdtJa:
            return files::jointJa;
        default:
            return files::joint;
    }
}

std::string_view vocabularyFile(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::tdtJa ? files::vocabularyJa : files::vocabulary;
}

std::vector<std::string_view> requiredModelFiles(AsrModelVersion version,
                                                 files::EncoderPrecision precision) {
    if (version == AsrModelVersion::tdtCtc110m)
        return {files::preprocessor, files::decoder, files::joint};
    // The CTC-only set is checked against the standard file set.
    const AsrModelVersion layout =
        version == AsrModelVersion::ctcZhCn ? AsrModelVersion::v2 : version;
    return {files::preprocessor, encoderFile(layout, precision), decoderFile(layout),
            jointFile(layout)};
}

}  // namespace sonaveil
