/*
 * Splits UTF-8 text into user-perceived characters with ICU and measures edit distance over those
 * characters. The string_view levenshteinDistance splits both texts into grapheme clusters,
 * NFC-normalises each cluster and passes the vectors to the span-based overload.
 * wordBoundaryMarkersToSpaces is a separate byte-level replacement of one marker character.
 */
#include "sonaveil/foundation/StringUtils.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace sonaveil::StringUtils {

std::vector<std::string> graphemeClusters(std::string_view text) {
    std::vector<std::string> clusters;
    if (text.empty()) return clusters;
    // ICU indexes strings with int32_t, so longer input is refused with length_error rather than
    // truncated.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw std::length_error("text too long for grapheme segmentation");
    }
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The root locale gives language-independent extended grapheme clusters.
    if (U_FAILURE(status) || !it) {
        // Without break rules fall back to code points, which is still a usable distance.
        for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
            std::string piece;
            unicode.tempSubStringBetween(i, unicode.moveIndex32(i, 1)).toUTF8String(piece);
            clusters.push_back(std::move(piece));
        }
        return clusters;
    }
    it->setText(unicode);
    int32_t start = it->first();
    // Each consecutive boundary pair [start, end) is one cluster. For example, "e" followed by
    // U+0301 yields a single cluster of two code points.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        std::string piece;
        unicode.tempSubStringBetween(start, end).toUTF8String(piece);
        clusters.push_back(std::move(piece));
    }
    return clusters;
}

std::size_t levenshteinDistance(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
    return levenshteinDistance(std::span<const std::string>(a), std::span<const std::string>(b));
}

namespace {

// Characters compare by canonical equivalence: a precomposed letter equals the letter written with
// a combining mark.
std::vector<std::string> canonicalClusters(std::string_view text) {
    // Normalising each cluster lets a precomposed "é" and "e" plus a combining acute compare
    // equal, at distance 0.
    std::vector<std::string> clusters = graphemeClusters(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Without a normaliser the raw clusters are returned, so canonically equivalent spellings
    // count as different characters.
    if (U_FAILURE(status) || nfc == nullptr) return clusters;
    for (auto& cluster : clusters) {
        UErrorCode s = U_ZERO_ERROR;
        const icu::UnicodeString normalized =
            nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(
                               cluster.data(), static_cast<int32_t>(cluster.size()))),
                           s);
        // A cluster whose normalisation fails keeps its original bytes.
        if (U_SUCCESS(s)) {
            cluster.clear();
            normalized.toUTF8String(cluster);
        }
    }
    return clusters;
}

}  // namespace

std::size_t levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(canonicalClusters(a), canonicalClusters(b));
}

std::string wordBoundaryMarkersToSpaces(std::string_view text) {
    // U+2581 takes three bytes in UTF-8. Each occurrence becomes one space, so "▁hello▁world"
    // becomes " hello world".
    static constexpr std::string_view marker = "\u2581";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // compare clamps at the end of the text, so an incomplete marker at the end does not match
        // and its bytes are copied one by one.
        if (text.compare(i, marker.size(), marker) == 0) {
            out += ' ';
            i += marker.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace sonaveil::StringUtils
