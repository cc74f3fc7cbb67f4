/*
 * Decides whether a transcribed segment is kept: it returns the trimmed text, or nothing when the
 * text is empty or looks like filler. The text is decoded into ICU's UTF-16 string, trimmed of
 * Unicode white space, lower-cased in the root locale and split into words. Short audio with few
 * words is checked against single words and short phrases. Every text is checked against caption
 * and sound-tag phrases, and longer audio against a words-per-second ceiling. Each rejection is
 * logged at debug level with the kept text.
 */
#include "quorvale/core/audio/hallucination_filter.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "quorvale/core/logging.hpp"

namespace quorvale::core {
namespace {

constexpr std::string_view kTarget = "quorvale_core::audio::hallucination_filter";

// Whole-segment texts (and words) that Whisper produces for silence.
constexpr std::array<std::string_view, 28> kExactMatches = {
    "you", "thank you", "thanks", "bye",    "okay", "oh",  "yeah", "yes", "no", "so",
    "um",  "uh",        "hmm",    "widget", "the",  "and", "a",    "it",  "to", "i",
    "is",  "in",        "of",     "for",    "ja",   "si",  "oui",  "da"};

// Phrases that betray video captions or sound tags wherever they occur.
constexpr std::array<std::string_view, 22> kPhrases = {"thank you for watching",
                                                       "thanks for watching",
                                                       "subscribe",
                                                       "like and subscribe",
                                                       "click the bell",
                                                       "comment below",
                                                       "see you next time",
                                                       "see you in the next",
                                                       "don't forget to",
                                                       "subtitles by",
                                                       "transcription by",
                                                       "translated by",
                                                       "captions by",
                                                       "[music]",
                                                       "[applause]",
                                                       "[typing]",
                                                       "[laughter]",
                                                       "[silence]",
                                                       "[inaudible]",
                                                       "bye bye",
                                                       "goodbye",
                                                       "good bye"};

// The exact-match tests run only below 3 seconds of audio and under 4 words. The rate test runs
// only above 0.5 seconds, and filters more than 6 words per second.
constexpr float kShortAudioLimit = 3.0f;
constexpr std::size_t kWordLimit = 4;
constexpr float kMinDurationForRate = 0.5f;
constexpr float kMaxWordsPerSecond = 6.0f;

// A linear, case-sensitive comparison of the whole string, so callers pass lower-cased text.
bool isExactMatch(std::string_view s) {
    return std::find(kExactMatches.begin(), kExactMatches.end(), s) != kExactMatches.end();
}

std::string toUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// White space in the Unicode sense (the White_Space property), not just ASCII.
bool isWhiteSpace(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

// Steps by code point with moveIndex32, so a surrogate pair is never split. An all-white-space
// text leaves begin equal to end and yields an empty string.
icu::UnicodeString trimmed(const icu::UnicodeString& s) {
    int32_t begin = 0;
    int32_t end = s.length();
    while (begin < end && isWhiteSpace(s.char32At(begin))) begin = s.moveIndex32(begin, 1);
    while (end > begin) {
        int32_t prev = s.moveIndex32(end, -1);
        if (!isWhiteSpace(s.char32At(prev))) break;
        end = prev;
    }
    return icu::UnicodeString(s, begin, end - begin);
}

// Leading, trailing and repeated white space produce no empty words, so "  hi   there " gives
// ["hi", "there"].
std::vector<std::string> words(const icu::UnicodeString& s) {
    std::vector<std::string> out;
    int32_t i = 0;
    const int32_t n = s.length();
    while (i < n) {
        while (i < n && isWhiteSpace(s.char32At(i))) i = s.moveIndex32(i, 1);
        int32_t start = i;
        while (i < n && !isWhiteSpace(s.char32At(i))) i = s.moveIndex32(i, 1);
        if (i > start) out.push_back(toUtf8(icu::UnicodeString(s, start, i - start)));
    }
    return out;
}

}  // namespace

std::optional<std::string> is_hallucination(std::string_view text, float audio_duration) {
    // fromUTF8 puts U+FFFD in place of every ill-formed sequence.
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // This trimmed text, in its original case, is what a kept segment returns.
    const icu::UnicodeString trimmedText = trimmed(source);
    if (trimmedText.isEmpty()) return std::nullopt;
    const std::string kept = toUtf8(trimmedText);

    // Full lower-case mapping in the root locale (final sigma included); nothing else changes.
    icu::UnicodeString lowerText(trimmedText);
    lowerText.toLower(icu::Locale::getRoot());
    const std::string lower = toUtf8(lowerText);
    // The same word count feeds both the short-audio test and the rate test. It is at least 1
    // here, because the trimmed text is not empty.
    const std::vector<std::string> segmentWords = words(lowerText);
    const std::size_t count = segmentWords.size();

    // A NaN duration fails both comparisons, which skips the duration-bound tests.
    if (audio_duration < kShortAudioLimit && count < kWordLimit) {
        // For example, "Thank you" over 1.5 s has 2 words and lower-cases to "thank you", an exact
        // entry.
        if (isExactMatch(lower)) {
            QC_DEBUG(kTarget, "Filtered exact hallucination: '{}'", kept);
            return std::nullopt;
        }
        // Catches combinations of listed words that are not entries themselves, such as "oh yes"
        // or "um the".
        if (std::all_of(segmentWords.begin(), segmentWords.end(),
                        [](const std::string& w) { return isExactMatch(w); })) {
            QC_DEBUG(kTarget, "Filtered hallucination-only text: '{}'", kept);
            return std::nullopt;
        }
    }

    // A plain substring search at any duration, so "subscribed" also matches "subscribe".
    for (std::string_view phrase : kPhrases) {
        if (lower.find(phrase) != std::string::npos) {
            QC_DEBUG(kTarget, "Filtered hallucination phrase: '{}'", kept);
            return std::nullopt;
        }
    }

    // A duration at or below 0.5 s skips this test, so a tiny divisor cannot inflate the rate. For
    // example, 10 words over 1.5 s gives 6.7 words per second, which is filtered.
    if (audio_duration > kMinDurationForRate) {
        const float rate = static_cast<float>(count) / audio_duration;
        if (rate > kMaxWordsPerSecond) {
            QC_DEBUG(kTarget, "Filtered impossible speech rate ({:.1f} wps): '{}'", rate, kept);
            return std::nullopt;
        }
    }

    // Any ill-formed UTF-8 in the input comes back as U+FFFD.
    return kept;
}

}  // namespace quorvale::core
