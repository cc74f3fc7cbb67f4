/*
 * Maps each CTC model variant to its raw text key, its model repository and a display name; only
 * ctc110m is tested for, and every other variant gets the 0.6B values. ctcModelVariantFromRawValue
 * inverts toRawValue by walking allCtcModelVariants in order and returns nullopt for text that
 * matches none.
 */
#include "sonaveil/vocabulary/CtcModelVariant.hpp"

namespace sonaveil {

std::string_view toRawValue(CtcModelVariant variant) noexcept {
    return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b";
}

std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view raw) noexcept {
    for (CtcModelVariant variant : allCtcModelVariants) {
        if (toRawValue(variant) == raw) return variant;
    }
    return std::nullopt;
}

Repo repo(CtcModelVariant variant) noexcept {
    return variant == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

std::string_view displayName(CtcModelVariant variant) noexcept {
    return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)"
                                               : "Parakeet CTC 0.6B (pure)";
}

}  // namespace sonaveil
