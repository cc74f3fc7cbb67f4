/*
 * Builds the in-memory vocabulary context in one of two ways: from the JSON config, with
 * thresholds defaulted from ContextBiasingConstants, or from a line-based "term: alias, alias"
 * format. It can also attach CTC token ids. Every term text and alias passes through
 * sanitizeTermText. Its warnings are advisory, and a term or alias is dropped only when its text
 * is left empty. loadWithCtcTokens chains the model download and load, the simple-format reader
 * and the tokenizer.
 */
#include "sonaveil/vocabulary/CustomVocabularyContext.hpp"

#include <algorithm>

#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/vocabulary/CtcTokenizer.hpp"
#include "sonaveil/vocabulary/CustomVocabularyConfig.hpp"
#include "vocabulary/FileText.hpp"
#include "foundation/UnicodeText.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
namespace u = unicode;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("CustomVocabulary");
    return instance;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string_view trimmedOf(std::string_view text, std::string_view characters) {
    const std::size_t begin = text.find_first_not_of(characters);
    // Empty text, or text made only of trim characters, yields an empty view; matching is
    // byte-wise, e.g. "  a b\t" trimmed of " \t" gives "a b".
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(characters) - begin + 1);
}

// Lines split at every newline character (CR LF counts once); empty lines dropped.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    const auto* bytes = text.data();
    std::size_t i = 0;
    auto flush = [&] {
        if (!current.empty()) lines.push_back(std::move(current));
        current.clear();
    };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // CR LF is checked before the single-byte range so that the pair ends only one line.
        if (c == '\r' && i + 1 < text.size() && bytes[i + 1] == '\n') {
            flush();
            i += 2;
        } else if (c >= 0x0A && c <= 0x0D) {
            flush();
            i += 1;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(bytes[i + 1]) == 0x85) {
            flush();  // U+0085
            i += 2;
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(bytes[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(bytes[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(bytes[i + 2]) == 0xA9)) {
            flush();  // U+2028, U+2029
            i += 3;
        } else {
            // Any other byte, including the bytes of other multi-byte UTF-8 sequences, is copied
            // unchanged.
            current.push_back(bytes[i]);
            i += 1;
        }
    }
    // The last line is kept even when the text has no trailing newline.
    flush();
    return lines;
}

std::optional<std::vector<std::string>> sanitizedAliases(
    const std::optional<std::vector<std::string>>& aliases) {
    if (!aliases) return std::nullopt;
    std::vector<std::string> kept;
    for (const std::string& alias : *aliases) {
        std::string text = CustomVocabularyContext::sanitizeTermText(alias).text;
        if (!text.empty()) kept.push_back(std::move(text));
    }
    // When no alias survives, the result is nullopt rather than an empty list.
    if (kept.empty()) return std::nullopt;
    return kept;
}

}  // namespace

CustomVocabularyContext::SanitizedText CustomVocabularyContext::sanitizeTermText(
    std::string_view text) {
    SanitizedText result;
    const std::vector<char32_t> all = u::scalars(text);
    // The text is rebuilt only when some scalar is a control or format character; otherwise it is
    // copied as is. During the rebuild, a grapheme cluster is dropped when its first scalar is a
    // newline or whitespace, except a cluster that is exactly one plain space, so ordinary spaces
    // between words stay.
    if (std::any_of(all.begin(), all.end(), u::isControlOrFormat)) {
        result.warnings.emplace_back("contains control characters");
        for (const std::string& character : StringUtils::graphemeClusters(text)) {
            const char32_t first = u::scalars(character).front();
            if (character == " " || (!u::isNewline(first) && !u::isWhiteSpace(first)))
                result.text += character;
        }
    } else {
        result.text = std::string(text);
    }
    // Diacritics are detected by comparing the NFC form before and after folding; e.g. "café"
    // folds to "cafe" and triggers the warning.
    if (u::nfc(u::foldDiacritics(result.text)) != u::nfc(result.text))
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    const std::vector<char32_t> kept = u::scalars(result.text);
    if (std::any_of(kept.begin(), kept.end(), u::isDecimalDigit))
        result.warnings.emplace_back("contains numbers");
    // Anything besides letters, marks, space separators, tab, hyphen and apostrophe counts as
    // unusual, so "R2D2" draws both the numbers warning and the unusual-characters warning.
    const bool unusual = std::any_of(kept.begin(), kept.end(), [](char32_t c) {
        return !(u::isLetterOrMark(c) || u::isSpaceSeparator(c) || c == U'\t' || c == U'-' ||
                 c == U'\'');
    });
    if (unusual) result.warnings.emplace_back("contains unusual characters");
    return result;
}

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& file) {
    const CustomVocabularyConfig config = CustomVocabularyConfig::decode(vocabulary::readFileText(file));
    CustomVocabularyContext context;
    // Each threshold absent from the file falls back to its ContextBiasingConstants default.
    context.alpha = config.alpha.value_or(ContextBiasingConstants::defaultAlpha);
    context.minCtcScore = config.minCtcScore.value_or(ContextBiasingConstants::defaultMinCtcScore);
    context.minSimilarity =
        config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity);
    context.minCombinedConfidence = config.minCombinedConfidence.value_or(
        ContextBiasingConstants::defaultMinCombinedConfidence);
    context.minTermLength =
        config.minTermLength.value_or(ContextBiasingConstants::defaultMinTermLength);

    for (const CustomVocabularyTerm& term : config.terms) {
        SanitizedText sanitized = sanitizeTermText(term.text());
        // Warnings are logged against the unsanitized text and never reject the term.
        if (!sanitized.warnings.empty()) {
            logger().warning("Term '" + term.text() + "': " + joined(sanitized.warnings, ", "));
        }
        if (sanitized.text.empty()) {
            logger().warning("Term '" + term.text() + "' is empty after sanitization, skipping");
            continue;
        }
        // The weight and both token id lists pass through unchanged; only the text and aliases are
        // sanitized.
        context.terms.emplace_back(std::move(sanitized.text), term.weight(),
                                   sanitizedAliases(term.aliases()), term.tokenIds(),
                                   term.ctcTokenIds());
    }
    return context;
}

// The file must be UTF-8. Lines that are blank, or start with '#' after trimming, are skipped;
// each remaining line is a term, optionally followed by a colon and comma-separated aliases.
CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& file) {
    const std::string content = vocabulary::readUtf8FileText(file);
    CustomVocabularyContext context;
    constexpr std::string_view spaceAndTab = " \t";
    for (const std::string& rawLine : splitLines(content)) {
        const std::string line = u::trimmedWhitespace(rawLine);
        if (line.empty() || line.front() == '#') continue;
        std::string_view termText = line;
        std::optional<std::vector<std::string>> aliases;
        // Only the first colon splits; later colons stay inside the alias text. E.g. "Kubernetes:
        // k8s, , kube" gives the term "Kubernetes" and the aliases ["k8s", "kube"], with the empty
        // piece dropped.
        if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            termText = trimmedOf(std::string_view(line).substr(0, colon), spaceAndTab);
            std::vector<std::string> pieces;
            std::string_view rest = std::string_view(line).substr(colon + 1);
            while (true) {
                const std::size_t comma = rest.find(',');
                const std::string_view piece = trimmedOf(rest.substr(0, comma), spaceAndTab);
                if (!piece.empty()) pieces.emplace_back(piece);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            if (!pieces.empty()) aliases = std::move(pieces);
        }
        // Unlike load, this path discards sanitizer warnings without logging them.
        std::string text = sanitizeTermText(termText).text;
        if (text.empty()) continue;
        // Every simple-format term gets weight 10 and no token ids.
        context.terms.emplace_back(std::move(text), 10.0f, sanitizedAliases(aliases));
    }
    return context;
}

// Downloads and loads the CTC models for the variant, reads the simple-format file, and encodes
// each term with a leading boundary into ctcTokenIds, leaving tokenIds unset. The stop token
// reaches only the download and the model load.
std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(
    const std::string& path, CtcModelVariant variant, std::stop_token stop) {
    const fs::path folder = CtcModels::download(std::nullopt, variant, false, stop);
    CtcModels models = CtcModels::load(folder, variant, stop);
    const CustomVocabularyContext loaded = loadFromSimpleFormat(fs::path(path));
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));
    CustomVocabularyContext context;
    for (const CustomVocabularyTerm& term : loaded.terms) {
        std::vector<int> ids = tokenizer->encode(term.text());
        // Terms whose encoding is empty are dropped.
        if (ids.empty()) continue;
        context.terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt,
                                   std::move(ids));
    }
    return {std::move(context), std::move(models)};
}

}  // namespace sonaveil
