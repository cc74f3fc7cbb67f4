#pragma once
// A named initial prompt: the text Whisper receives as prior context, under a name the user
// picks it by.
#include <QMetaType>
#include <QUuid>
#include <optional>
#include <string>
#include <string_view>

namespace parlowen {

struct NamedPrompt {
    QUuid id;
    std::string name;
    std::string text;

    friend bool operator==(const NamedPrompt&, const NamedPrompt&) = default;
};

// The canonical 36-character form, upper case ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
std::string uuidString(const QUuid& id);
// Reads exactly the 8-4-4-4-12 hexadecimal form, in either case; nothing for anything else
// (braces, missing dashes, stray characters).
std::optional<QUuid> uuidFromString(std::string_view text);

}  // namespace parlowen

Q_DECLARE_METATYPE(parlowen::NamedPrompt)
