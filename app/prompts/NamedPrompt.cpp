/*
 * Converts between QUuid and its upper-case 36-character text, and parses only the strict dashed
 * hexadecimal form.
 */
#include "prompts/NamedPrompt.hpp"

#include <cctype>

namespace parlowen {

std::string uuidString(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper().toStdString();
}

std::optional<QUuid> uuidFromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Dashes must sit at offsets 8, 13, 18 and 23, and every other character must be a hex
        // digit.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (dash ? c != '-' : !std::isxdigit(c)) return std::nullopt;
    }
    const QUuid id = QUuid::fromString(QLatin1String(text.data(), qsizetype(text.size())));
    // fromString signals failure with the null id, so a null result passes only when the text
    // itself spells the null id.
    if (id.isNull() && text != "00000000-0000-0000-0000-000000000000") return std::nullopt;
    return id;
}

}  // namespace parlowen
