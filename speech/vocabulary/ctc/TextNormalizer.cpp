/*
 * Wraps a native text normaliser whose functions are looked up by symbol name in the running
 * process. The normalize, free and version functions must all resolve or none are kept. The rest
 * are each optional and stay null when missing. Each call passes the text as a C string, copies
 * the returned text as valid UTF-8, and frees it with the library's own free function. Without the
 * library, text comes back unchanged, ruleCount gives 0 and version gives nullopt. Sentence
 * normalisation first joins the words with single spaces when one of them names a spoken symbol.
 */
#include "sonaveil/vocabulary/ctc/TextNormalizer.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

namespace {

// A function-local static, so the logger is built on first use.
const AppLogger& logger() {
    static const AppLogger instance("TextNormalizer");
    return instance;
}

template <class F>
F lookUp(const platform::dl::SymbolScope& scope, const char* name) {
    return reinterpret_cast<F>(scope.symbol(name));
}

// Text from the library, with invalid UTF-8 replaced by U+FFFD.
std::string validUtf8(const char* text) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t units = 0;
    // With a null buffer this call only measures the size. ICU reports U_BUFFER_OVERFLOW_ERROR for
    // that, so that error is expected here and not a failure.
    u_strFromUTF8WithSub(nullptr, 0, &units, text, -1, 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
    // One extra unit leaves room for the terminator.
    std::vector<UChar> utf16(static_cast<std::size_t>(units) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(utf16.data(), static_cast<std::int32_t>(utf16.size()), &units, text, -1,
                         0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    std::int32_t bytes = 0;
    status = U_ZERO_ERROR;
    // This measures the UTF-8 length the same way, so the string below is sized exactly. Writing
    // into it without a terminator only raises a warning, which U_FAILURE ignores.
    u_strToUTF8(nullptr, 0, &bytes, utf16.data(), units, &status);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), bytes, &bytes, utf16.data(), units, &status);
    // Any failure yields an empty string, not the library's original text.
    return U_FAILURE(status) ? std::string() : out;
}

// A C text ends at its first NUL: such a text would reach the library cut short.
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::string lowercasedAscii(std::string_view text) {
    std::string out(text);
    // Casting through unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
    // values.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Words that name a symbol when spoken; a text holding one is passed on with single spaces.
std::string prepareSpokenSymbols(const std::string& text) {
    static const std::set<std::string, std::less<>> words = {
        "period", "dash", "colon", "pipe", "slash", "dot", "plus", "hash", "percent"};
    std::vector<std::string_view> pieces;
    std::string_view rest = text;
    // The text is split on single spaces only, and empty pieces from runs of spaces are dropped.
    // Tabs stay inside pieces.
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view piece = rest.substr(0, space);
        if (!piece.empty()) pieces.push_back(piece);
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    // Matching ignores ASCII case. For example, "3  DOT  5" contains "dot", so it becomes "3 DOT
    // 5", and leading and trailing spaces are also lost.
    const bool hasSymbolWord = std::any_of(pieces.begin(), pieces.end(), [](std::string_view p) {
        return words.contains(lowercasedAscii(p));
    });
    // Without a symbol word, the text is returned exactly as given, extra spaces included.
    if (!hasSymbolWord) return text;
    std::string joined;
    for (std::string_view piece : pieces) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return joined;
}

}  // namespace

// Built once, so the symbol lookups happen once per process.
const TextNormalizer& TextNormalizer::shared() {
    static const TextNormalizer instance;
    return instance;
}

TextNormalizer::TextNormalizer() : TextNormalizer(platform::dl::openProcessScope().get()) {}

// A null scope leaves every pointer null, which takes the "not found" path below.
TextNormalizer::TextNormalizer(const platform::dl::SymbolScope* scope) {
    if (scope) {
        nemoNormalize_ = lookUp<nemo_normalize_fn>(*scope, "nemo_normalize");
        nemoFreeString_ = lookUp<nemo_free_string_fn>(*scope, "nemo_free_string");
        nemoVersion_ = lookUp<nemo_version_fn>(*scope, "nemo_version");
    }
    // The three core functions are all-or-nothing: if one is missing, all are cleared and
    // isNativeAvailable_ stays false.
    if (!nemoNormalize_ || !nemoFreeString_ || !nemoVersion_) {
        nemoNormalize_ = nullptr;
        nemoFreeString_ = nullptr;
        nemoVersion_ = nullptr;
        logger().info("No native text normaliser found in the process; text is left unchanged");
        return;
    }
    // Any of these may resolve to null. Each public method checks its own pointer before calling.
    nemoNormalizeSentence_ = lookUp<nemo_normalize_sentence_fn>(*scope, "nemo_normalize_sentence");
    nemoNormalizeSentenceMaxSpan_ = lookUp<nemo_normalize_sentence_with_max_span_fn>(
        *scope, "nemo_normalize_sentence_with_max_span");
    nemoAddRule_ = lookUp<nemo_add_rule_fn>(*scope, "nemo_add_rule");
    nemoRemoveRule_ = lookUp<nemo_remove_rule_fn>(*scope, "nemo_remove_rule");
    nemoClearRules_ = lookUp<nemo_clear_rules_fn>(*scope, "nemo_clear_rules");
    nemoRuleCount_ = lookUp<nemo_rule_count_fn>(*scope, "nemo_rule_count");
    isNativeAvailable_ = true;
}

template <class Call>
std::string TextNormalizer::callText(const std::string& input, Call call) const {
    // Text holding a NUL, or a null result from the library, returns the input unchanged. A result
    // that cannot be re-encoded comes back empty.
    if (holdsNul(input)) return input;
    char* result = call(input.c_str());
    if (!result) return input;
    std::string text = validUtf8(result);
    // The result is freed only after it has been copied into text.
    nemoFreeString_(result);
    return text;
}

std::string TextNormalizer::normalize(const std::string& text) const {
    if (!isNativeAvailable_ || !nemoNormalize_ || !nemoFreeString_) return text;
    return callText(text, nemoNormalize_);
}

// Tries the sentence function first, then plain normalize, and both receive the space-joined text.
std::string TextNormalizer::normalizeSentence(const std::string& text) const {
    if (!isNativeAvailable_) return text;
    const std::string prepared = prepareSpokenSymbols(text);
    if (nemoNormalizeSentence_ && nemoFreeString_)
        return callText(prepared, nemoNormalizeSentence_);
    if (nemoNormalize_) return callText(prepared, nemoNormalize_);
    return prepared;
}

std::string TextNormalizer::normalizeSentence(const std::string& text,
                                              std::int32_t maxSpanTokens) const {
    if (!isNativeAvailable_) return text;
    // Without the span-limited function, this falls back to the one-argument overload, and
    // maxSpanTokens is then ignored.
    if (!nemoNormalizeSentenceMaxSpan_ || !nemoFreeString_) return normalizeSentence(text);
    return callText(prepareSpokenSymbols(text), [&](const char* input) {
        return nemoNormalizeSentenceMaxSpan_(input, maxSpanTokens);
    });
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    if (!isNativeAvailable_) return result;
    std::string normalized = normalizeSentence(result.text);
    // Unchanged text returns the original result. Otherwise it returns a copy with the new text
    // and its performance metrics cleared.
    if (normalized == result.text) return result;
    ASRResult changed = result;
    changed.text = std::move(normalized);
    changed.performanceMetrics.reset();
    return changed;
}

void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
    // Nothing happens if the function is missing or either text holds a NUL; the caller gets no
    // signal.
    if (nemoAddRule_ && !holdsNul(spoken) && !holdsNul(written)) {
        nemoAddRule_(spoken.c_str(), written.c_str());
    }
}

bool TextNormalizer::removeRule(const std::string& spoken) const {
    // Returns true only when the function exists, the key holds no NUL, and the library returns
    // nonzero.
    return nemoRemoveRule_ && !holdsNul(spoken) && nemoRemoveRule_(spoken.c_str()) != 0;
}

void TextNormalizer::clearRules() const {
    if (nemoClearRules_) nemoClearRules_();
}

std::uint32_t TextNormalizer::ruleCount() const { return nemoRuleCount_ ? nemoRuleCount_() : 0; }

std::optional<std::string> TextNormalizer::version() const {
    if (!isNativeAvailable_ || !nemoVersion_) return std::nullopt;
    const char* text = nemoVersion_();
    if (!text) return std::nullopt;
    // The version text is re-encoded, but it is not passed to nemoFreeString_.
    return validUtf8(text);
}

}  // namespace sonaveil
