#pragma once
// Counting and cutting text in user-perceived characters (grapheme clusters), so that a
// letter with a combining mark or an emoji sequence counts as one character.
#include <QString>

#include <cstddef>
#include <string>

namespace parlowen {

std::size_t userCharacterCount(const QString& text);
std::size_t userCharacterCount(const std::string& utf8);

// The first `count` characters of `utf8`; all of it when it is shorter.
std::string userCharacterPrefix(const std::string& utf8, std::size_t count);

}  // namespace parlowen
