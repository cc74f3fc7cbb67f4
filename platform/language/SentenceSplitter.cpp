/*
 * Splits UTF-8 text into sentence byte ranges with ICU. A prototype iterator per locale is built
 * once under a mutex, wrapped with the locale's abbreviation filter when ICU has one, and cloned
 * for each call. sentenceRanges walks the clone's boundaries over the bytes and pairs each
 * boundary with the next. On any failure it returns the whole text as one range.
 */
#include "SentenceSplitter.hpp"

#include <unicode/brkiter.h>
#include <unicode/filteredbrk.h>
#include <unicode/utext.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform::language {

namespace {

// One prepared iterator per locale; callers get clones, which share the compiled rules.
std::unique_ptr<icu::BreakIterator> sentenceIterator(const std::string& locale) {
    static std::mutex mutex;
    // Failed locales are stored as null entries, so a locale whose rules do not load is not tried
    // again on later calls.
    static std::map<std::string, std::unique_ptr<icu::BreakIterator>> prototypes;
    std::lock_guard lock(mutex);
    auto it = prototypes.find(locale);
    if (it == prototypes.end()) {
        const icu::Locale icuLocale(locale.c_str());
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> plain(
            icu::BreakIterator::createSentenceInstance(icuLocale, status));
        // ICU can hand back an object together with a failure status, so the object is dropped
        // whenever the status fails.
        if (U_FAILURE(status)) plain.reset();
        if (plain) {
            UErrorCode builderStatus = U_ZERO_ERROR;
            std::unique_ptr<icu::FilteredBreakIteratorBuilder> builder(
                icu::FilteredBreakIteratorBuilder::createInstance(icuLocale, builderStatus));
            if (U_SUCCESS(builderStatus) && builder) {
                // Only a clone is given to the builder, so the unfiltered `plain` stays usable
                // when the wrap fails.
                std::unique_ptr<icu::BreakIterator> copy(plain->clone());
                UErrorCode wrapStatus = U_ZERO_ERROR;
                // Takes ownership of the iterator it wraps.
                std::unique_ptr<icu::BreakIterator> filtered(
                    builder->wrapIteratorWithFilter(copy.release(), wrapStatus));
                if (U_SUCCESS(wrapStatus) && filtered) plain = std::move(filtered);
            }
        }
        it = prototypes.emplace(locale, std::move(plain)).first;
    }
    // Each caller gets its own clone, made under the lock, so iterating needs no lock.
    return it->second ? std::unique_ptr<icu::BreakIterator>(it->second->clone()) : nullptr;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> sentenceRanges(std::string_view text,
                                                                std::string_view locale) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // Empty text yields no ranges at all, not one empty range.
    if (text.empty()) return ranges;
    std::unique_ptr<icu::BreakIterator> it = sentenceIterator(std::string(locale));
    UErrorCode status = U_ZERO_ERROR;
    // Over the UTF-8 bytes themselves, so boundaries are byte offsets.
    UText* utext = it ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()),
                                       &status)
                      : nullptr;
    // If no iterator or text object can be had, the whole text is returned as one sentence.
    if (!it || U_FAILURE(status) || !utext) {
        if (utext) utext_close(utext);
        ranges.emplace_back(0, text.size());
        return ranges;
    }
    it->setText(utext, status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        ranges.emplace_back(0, text.size());
        return ranges;
    }
    // Each range starts where the previous one ended, so the ranges cover the text without gaps.
    // For example, for "Hi. Yo." the boundaries 0, 4 and 7 give (0,4) and (4,7).
    std::int32_t start = it->first();
    for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE;
         start = end, end = it->next()) {
        ranges.emplace_back(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
    }
    // The iterator refers to the text object; it goes before the text does.
    it.reset();
    utext_close(utext);
    return ranges;
}

}  // namespace platform::language
