/*
 * Counts and cuts text by grapheme clusters using Qt's QTextBoundaryFinder; the UTF-8 overloads
 * convert to QString first, and the prefix is converted back to UTF-8.
 */
#include "UserCharacters.hpp"

#include <QTextBoundaryFinder>

namespace parlowen {

std::size_t userCharacterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    std::size_t count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

std::size_t userCharacterCount(const std::string& utf8) {
    return userCharacterCount(QString::fromStdString(utf8));
}

std::string userCharacterPrefix(const std::string& utf8, std::size_t count) {
    const QString text = QString::fromStdString(utf8);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    // After count steps, end is the UTF-16 offset of the prefix's end; for "ab́c", count 2 ends at
    // 3.
    for (std::size_t seen = 0; seen < count; ++seen) {
        end = finder.toNextBoundary();
        if (end == -1) return utf8;  // shorter: the text as it came
    }
    if (end >= text.size()) return utf8;
    return text.left(end).toStdString();
}

}  // namespace parlowen
