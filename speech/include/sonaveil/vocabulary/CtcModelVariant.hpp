/*
 * Declares the two CTC variants and maps each one to its raw text, its repository and its display
 * name. Parsing returns an optional so that text matching no variant yields no variant.
 */
#pragma once
// The Parakeet CTC model sets that keyword spotting can run.
#include <array>
#include <optional>
#include <string_view>

#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil {

enum class CtcModelVariant { ctc110m, ctc06b };

// Every enumerator is listed here for iteration, so this array must grow along with the enum.
inline constexpr std::array<CtcModelVariant, 2> allCtcModelVariants = {CtcModelVariant::ctc110m,
                                                                       CtcModelVariant::ctc06b};

std::string_view toRawValue(CtcModelVariant variant) noexcept;
std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view raw) noexcept;
Repo repo(CtcModelVariant variant) noexcept;
std::string_view displayName(CtcModelVariant variant) noexcept;

}  // namespace sonaveil
