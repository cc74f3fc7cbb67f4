#pragma once
// Inverse text normalisation (spoken numbers, symbols and the like into their written form)
// through a native library, when the running process holds one. The library's entry points are
// looked up once, when the normaliser is made; without them every operation returns its input.
// Immutable after construction; safe to use from any thread (the library's own thread safety
// is its matter).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dl/SymbolScope.hpp"
#include "sonaveil/asr/ASRResult.hpp"
#include "sonaveil/vocabulary/ctc/NativeTextNormalizer.h"

namespace sonaveil {

class TextNormalizer {
  public:
    // The process-wide normaliser, made on first use.
    static const TextNormalizer& shared();

    // Looks the entry points up in the process's global symbol namespace.
    TextNormalizer();
    // Looks them up in the given scope (tests); a null scope finds nothing.
    explicit TextNormalizer(const platform::dl::SymbolScope* scope);

    bool isNativeAvailable() const noexcept { return isNativeAvailable_; }

    std::string normalize(const std::string& text) const;
    std::string normalizeSentence(const std::string& text) const;
    std::string normalizeSentence(const std::string& text, std::int32_t maxSpanTokens) const;
    ASRResult normalize(const ASRResult& result) const;

    void addRule(const std::string& spoken, const std::string& written) const;
    bool removeRule(const std::string& spoken) const;
    void clearRules() const;
    std::uint32_t ruleCount() const;
    std::optional<std::string> version() const;

  private:
    // The library's text call on input; the input itself when the library answers null.
    template <class Call>
    std::string callText(const std::string& input, Call call) const;

    bool isNativeAvailable_ = false;
    nemo_normalize_fn nemoNormalize_ = nullptr;
    nemo_normalize_sentence_fn nemoNormalizeSentence_ = nullptr;
    nemo_normalize_sentence_with_max_span_fn nemoNormalizeSentenceMaxSpan_ = nullptr;
    nemo_free_string_fn nemoFreeString_ = nullptr;
    nemo_add_rule_fn nemoAddRule_ = nullptr;
    nemo_remove_rule_fn nemoRemoveRule_ = nullptr;
    nemo_clear_rules_fn nemoClearRules_ = nullptr;
    nemo_rule_count_fn nemoRuleCount_ = nullptr;
    nemo_version_fn nemoVersion_ = nullptr;
};

}  // namespace sonaveil
