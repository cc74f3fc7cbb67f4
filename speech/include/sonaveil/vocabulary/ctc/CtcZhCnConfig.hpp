/*
 * Compile-time constants for the Mandarin model set, used as the configuration type of
 * ParakeetLanguageModels through CtcZhCnManager::Models.
 */
#pragma once

#include <optional>
#include <string_view>

#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil {

// The Mandarin (zh-CN) Parakeet CTC model set.
struct CtcZhCnConfig {
    static constexpr int blankId = 7000;
    static constexpr Repo repo = Repo::parakeetCtcZhCn;
    static constexpr std::string_view displayName = "CTC zh-CN";
    static constexpr std::string_view logCategory = "CtcZhCnModels";
    static constexpr std::string_view preprocessorFileName = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderFileName = "Encoder-v2-int8.mlmodelc";
    static constexpr std::string_view decoderFileName = "Decoder.mlmodelc";
    static constexpr std::string_view vocabularyFileName = "vocab.json";
    // This set has no joint model.
    static constexpr std::optional<std::string_view> jointFileName = std::nullopt;
    // The set offers two encoders: the int8 one named in encoderFileName and the fp32 alternative
    // named below.
    static constexpr bool hasEncoderVariants = true;
    static constexpr std::optional<std::string_view> fp32EncoderFileName =
        std::string_view("Encoder-v1-fp32.mlmodelc");
};

}  // namespace sonaveil
