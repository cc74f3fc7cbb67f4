/*
 * Each read helper looks the key up through require (keyNotFound when it is absent), then checks
 * the JSON type (typeMismatch), then the range (dataCorrupted), so each failure stage has its own
 * message prefix. The writers mirror the readers. floatJson, doubleJson and their array forms
 * refuse non-finite values with std::domain_error, not DecodingError. dateJson undoes readDate's
 * seconds-from-2001 encoding, and parse turns the library's parse errors into DecodingError.
 */
#pragma once
// Keyed JSON reading and writing for the library's records: every failure is a DecodingError that
// names the key, and single-precision values are written with their shortest digits.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/JsonReader.hpp"
#include "sonaveil/foundation/DecodingError.hpp"

namespace sonaveil::json {

using Json = nlohmann::ordered_json;
using Date = std::chrono::system_clock::time_point;

// Seconds between the Unix epoch and 2001-01-01T00:00:00Z, the reference of stored dates.
inline constexpr std::int64_t referenceDateOffsetSeconds = 978307200;

[[noreturn]] inline void keyNotFound(const std::string& key) {
    throw DecodingError("keyNotFound: no value for key \"" + key + "\"");
}

[[noreturn]] inline void typeMismatch(const std::string& key, const char* expected) {
    throw DecodingError(std::string("typeMismatch: expected ") + expected + " for key \"" + key +
                        "\"");
}

[[noreturn]] inline void dataCorrupted(const std::string& key, const char* what) {
    throw DecodingError("dataCorrupted: value for key \"" + key + "\" " + what);
}

inline Json parse(std::string_view text) {
    try {
        // Only the JSON library's exceptions are converted; any other exception from the parser
        // passes through unchanged.
        return platform::json::parse<Json>(text);
    } catch (const Json::exception& e) {
        throw DecodingError(std::string("dataCorrupted: ") + e.what());
    }
}

inline std::string dump(const Json& j) {
    // The replace handler writes invalid UTF-8 in strings as U+FFFD instead of throwing; -1 gives
    // compact output and false keeps non-ASCII characters as UTF-8.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

inline void requireObject(const Json& value, const std::string& what) {
    if (!value.is_object()) typeMismatch(what, "an object");
}

inline const Json& require(const Json& object, const std::string& key) {
    // find on a value that is not an object returns end(), so such a value reports keyNotFound
    // rather than a type error.
    const auto it = object.find(key);
    if (it == object.end()) keyNotFound(key);
    return *it;
}

inline std::string readString(const Json& object, const std::string& key) {
    const Json& value = require(object, key);
    if (!value.is_string()) typeMismatch(key, "a string");
    return value.get<std::string>();
}

inline bool readBool(const Json& object, const std::string& key) {
    const Json& value = require(object, key);
    if (!value.is_boolean()) typeMismatch(key, "a boolean");
    return value.get<bool>();
}

inline std::int64_t readInt64(const Json& object, const std::string& key) {
    const Json& value = require(object, key);
    // Only integers count: 3.0 is a typeMismatch even though it is whole.
    if (!value.is_number_integer()) typeMismatch(key, "an integer");
    // An unsigned value above the int64 maximum, such as 9223372036854775808, is refused before
    // get<std::int64_t> can convert it.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        dataCorrupted(key, "does not fit in a 64-bit integer");
    }
    return value.get<std::int64_t>();
}

inline double numberValue(const Json& value, const std::string& key) {
    // Integers and floating values are both accepted; a very large integer can lose precision as a
    // double.
    if (!value.is_number()) typeMismatch(key, "a number");
    return value.get<double>();
}

inline float floatValue(const Json& value, const std::string& key) {
    const double d = numberValue(value, key);
    // A magnitude above the float maximum, such as 1e39, is refused instead of becoming infinity;
    // values too small for float become zero or subnormal without error.
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
        dataCorrupted(key, "does not fit in a single-precision float");
    }
    return static_cast<float>(d);
}

inline double readDouble(const Json& object, const std::string& key) {
    return numberValue(require(object, key), key);
}

inline float readFloat(const Json& object, const std::string& key) {
    return floatValue(require(object, key), key);
}

inline std::vector<float> readFloatArray(const Json& object, const std::string& key) {
    const Json& value = require(object, key);
    if (!value.is_array()) typeMismatch(key, "an array");
    std::vector<float> out;
    out.reserve(value.size());
    // An element error names the array's key, not the element's index.
    for (const Json& element : value) out.push_back(floatValue(element, key));
    return out;
}

inline std::vector<double> readDoubleArray(const Json& object, const std::string& key) {
    const Json& value = require(object, key);
    if (!value.is_array()) typeMismatch(key, "an array");
    std::vector<double> out;
    out.reserve(value.size());
    for (const Json& element : value) out.push_back(numberValue(element, key));
    return out;
}

// A date stored as seconds since 2001-01-01T00:00:00Z.
inline Date readDate(const Json& object, const std::string& key) {
    const double seconds = readDouble(object, key);
    using Ticks = std::chrono::system_clock::duration;
    // Seconds become clock ticks through the clock's period: with a nanosecond clock, 1.5 s
    // becomes 1.5e9 ticks.
    const double ticks =
        seconds * static_cast<double>(Ticks::period::den) / static_cast<double>(Ticks::period::num);
    // Beyond about ±2^62 ticks the clock cannot hold the date.
    if (!std::isfinite(ticks) || std::fabs(ticks) >= 4.0e18) {
        dataCorrupted(key, "is not a representable date");
    }
    // The 2001 offset is added after the range check; with nanosecond ticks it adds about 9.8e17,
    // which fits in the room left below the int64 limit.
    return Date(std::chrono::seconds(referenceDateOffsetSeconds) +
                Ticks(static_cast<Ticks::rep>(std::llround(ticks))));
}

inline Json floatJson(float value, const char* key) {
    if (!std::isfinite(value)) {
        throw std::domain_error(std::string("cannot encode the non-finite value of \"") + key +
                                "\"");
    }
    char buffer[32];
    // Without a precision, to_chars gives the shortest digits that read back as the same float;
    // 0.1f gives "0.1", so the double stored is 0.1 and not 0.10000000149011612. If to_chars
    // fails, the exactly widened float is kept.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    double widened = value;
    if (ec == std::errc()) std::from_chars(buffer, end, widened);
    return widened;
}

inline Json doubleJson(double value, const char* key) {
    if (!std::isfinite(value)) {
        throw std::domain_error(std::string("cannot encode the non-finite value of \"") + key +
                                "\"");
    }
    return value;
}

inline Json floatArrayJson(const std::vector<float>& values, const char* key) {
    Json array = Json::array();
    for (const float v : values) array.push_back(floatJson(v, key));
    return array;
}

inline Json doubleArrayJson(const std::vector<double>& values, const char* key) {
    Json array = Json::array();
    for (const double v : values) array.push_back(doubleJson(v, key));
    return array;
}

inline Json dateJson(Date date) {
    using Seconds = std::chrono::duration<double>;
    // Subtracting the 2001 offset from Unix time gives the stored seconds; 2001-01-01T00:00:01Z is
    // written as 1.0.
    const auto sinceReference =
        date.time_since_epoch() - std::chrono::seconds(referenceDateOffsetSeconds);
    return std::chrono::duration_cast<Seconds>(sinceReference).count();
}

}  // namespace sonaveil::json
