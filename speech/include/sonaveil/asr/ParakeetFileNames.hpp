#pragma once
// File names of the Parakeet model sets and the encoder builds of v3. Kept here until the
// model catalogue owns them.
#include <string_view>

namespace sonaveil::parakeet_files {

inline constexpr std::string_view preprocessor = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder.mlmodelc";
inline constexpr std::string_view encoderInt4 = "EncoderInt4.mlmodelc";
inline constexpr std::string_view decoder = "Decoder.mlmodelc";
inline constexpr std::string_view joint = "JointDecision.mlmodelc";
inline constexpr std::string_view jointV3 = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view decoderJa = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointJa = "Jointerv2.mlmodelc";
inline constexpr std::string_view ctcHead = "CtcHead.mlmodelc";
inline constexpr std::string_view vocabulary = "parakeet_vocab.json";
inline constexpr std::string_view vocabularyJa = "vocab.json";

// The encoder build of the v3 model set; the raw value names the download variant.
enum class EncoderPrecision { int8, int4 };

constexpr std::string_view toRawValue(EncoderPrecision precision) noexcept {
    return precision == EncoderPrecision::int4 ? "int4" : "int8";
}

}  // namespace sonaveil::parakeet_files
