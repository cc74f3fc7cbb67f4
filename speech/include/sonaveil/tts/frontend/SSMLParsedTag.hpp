#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace sonaveil {

// One recognised SSML tag: what it says and where it stands, from its opening to its closing
// element, as byte offsets [begin, end) into the parsed UTF-8 text.
struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;
        std::string ph;
        std::string content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;
    struct Range {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool operator==(const Range&) const = default;
    };

    TagType type;
    Range range;
};

}  // namespace sonaveil
