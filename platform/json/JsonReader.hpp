#pragma once
// Every JSON text from outside (downloaded model files, the user's own files) is read here, so
// that none can nest deeper than the formats we read need. A deeper value is refused while it is
// read: copying, comparing or printing a value goes one call per level, and a file of brackets
// would otherwise exhaust the stack.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace platform::json {

// The deepest of our formats (tokenizer files, metadata) nests fewer than ten levels.
inline constexpr int kMaxDepth = 32;

// Parses `text` as nlohmann's `Json::parse` does, and throws `Json::parse_error` for a syntax
// error or for arrays and objects nested deeper than `maxDepth`.
template <class Json = nlohmann::json>
Json parse(std::string_view text, int maxDepth = kMaxDepth) {
    return Json::parse(text, [maxDepth](int depth, typename Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= maxDepth) {
            throw Json::parse_error::create(
                101, 0,
                "values nested too deeply (more than " + std::to_string(maxDepth) + " levels)",
                nullptr);
        }
        return true;
    });
}

}  // namespace platform::json
