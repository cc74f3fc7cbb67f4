#include "common/UserCharacters.hpp"

#include <unicode/ubrk.h>

#include <memory>

namespace parlowen {

namespace {

struct BreakIteratorClose {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// Calls `boundary` with the end of each character of `text`, in order, until it returns
// false. ICU's rules, not Qt's: Qt 6.4 splits a flag that follows an emoji.
template <typename Boundary>
void forEachCharacterEnd(const QString& text, Boundary boundary) {
    if (text.isEmpty()) return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, BreakIteratorClose> it(
        ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.utf16()),
                  static_cast<int32_t>(text.size()), &status));
    if (U_FAILURE(status) || !it) {
        // Without break rules, count code points rather than nothing.
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text.at(i).isHighSurrogate() && i + 1 < text.size()) ++i;
            if (!boundary(i + 1)) return;
        }
        return;
    }
    ubrk_first(it.get());
    for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; end = ubrk_next(it.get()))
        if (!boundary(end)) return;
}

}  // namespace

std::size_t userCharacterCount(const QString& text) {
    std::size_t count = 0;
    forEachCharacterEnd(text, [&](qsizetype) {
        ++count;
        return true;
    });
    return count;
}

std::size_t userCharacterCount(const std::string& utf8) {
    return userCharacterCount(QString::fromStdString(utf8));
}

std::string userCharacterPrefix(const std::string& utf8, std::size_t count) {
    if (count == 0) return {};
    const QString text = QString::fromStdString(utf8);
    std::size_t seen = 0;
    qsizetype end = -1;
    forEachCharacterEnd(text, [&](qsizetype characterEnd) {
        if (++seen < count) return true;
        end = characterEnd;
        return false;
    });
    if (end == -1 || end >= text.size()) return utf8;  // shorter: the text as it came
    return text.left(end).toStdString();
}

}  // namespace parlowen
