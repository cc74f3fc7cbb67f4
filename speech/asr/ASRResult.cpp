/*
 * Converts recognition results, token timings and performance metrics to and from JSON. Encoding
 * always writes the required fields and writes optional ones only when they are set. Decoding
 * checks each field's JSON type and numeric range and stops at the first field that fails. It
 * treats null like an absent optional field and ignores unknown keys. The public toJson and
 * fromJson functions are thin dump and parse wrappers around the private encode and decode
 * helpers.
 */
#include "sonaveil/asr/ASRResult.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "foundation/JsonFields.hpp"
#include "sonaveil/foundation/DecodingError.hpp"

namespace sonaveil {
namespace {

using json::Json;
using json::require;

// Single-precision fields are written with their shortest single-precision digits ("0.1", not
// the double expansion of the float).
constexpr auto floatValue = json::floatJson;
constexpr auto doubleValue = json::doubleJson;

[[noreturn]] void mismatch(const char* key, const char* expected) {
    json::typeMismatch(key, expected);
}

std::string readString(const Json& value, const char* key) {
    if (!value.is_string()) mismatch(key, "a string");
    return value.get<std::string>();
}

int readInt(const Json& value, const char* key) {
    // JSON integers are kept apart from floats, so 2.0 or 2.5 is a type mismatch rather than being
    // truncated.
    if (value.is_number_integer()) {
        // Unsigned and signed JSON integers are range-checked separately: 3000000000 arrives
        // unsigned and exceeds INT_MAX, while -5 arrives signed and fits.
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
                return static_cast<int>(u);
            }
        } else {
            const auto i = value.get<std::int64_t>();
            if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) {
                return static_cast<int>(i);
            }
        }
        // Reached only for integers outside int's range; non-integers go to the mismatch below.
        throw DecodingError(std::string("dataCorrupted: number for key \"") + key +
                            "\" does not fit in an integer");
    }
    mismatch(key, "an integer");
}

double readDouble(const Json& value, const char* key) {
    if (!value.is_number()) mismatch(key, "a number");
    return value.get<double>();
}

float readFloat(const Json& value, const char* key) {
    const double d = readDouble(value, key);
    // Only the magnitude is checked: 1e39 is rejected, while in-range values are rounded to the
    // nearest float, so 0.1 becomes the float closest to 0.1.
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
        throw DecodingError(std::string("dataCorrupted: number for key \"") + key +
                            "\" does not fit in a single-precision float");
    }
    return static_cast<float>(d);
}

// An absent key and an explicit null both give nothing.
const Json* optionalValue(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

void requireObject(const Json& value, const char* what) {
    if (!value.is_object()) {
        throw DecodingError(std::string("typeMismatch: expected an object for ") + what);
    }
}

// Text that is not valid UTF-8 is written with replacement characters rather than failing.
using json::dump;
using json::parse;

// Uses the same keys that decodeTokenTiming reads, so a written timing reads back through it.
Json encode(const TokenTiming& t) {
    Json j = Json::object();
    j["token"] = t.token;
    j["tokenId"] = t.tokenId;
    j["startTime"] = doubleValue(t.startTime, "startTime");
    j["endTime"] = doubleValue(t.endTime, "endTime");
    j["confidence"] = floatValue(t.confidence, "confidence");
    return j;
}

TokenTiming decodeTokenTiming(const Json& j) {
    // A non-object, such as an array element that is a plain string, is rejected before any field
    // is read.
    requireObject(j, "TokenTiming");
    TokenTiming t;
    t.token = readString(require(j, "token"), "token");
    t.tokenId = readInt(require(j, "tokenId"), "tokenId");
    t.startTime = readDouble(require(j, "startTime"), "startTime");
    t.endTime = readDouble(require(j, "endTime"), "endTime");
    t.confidence = readFloat(require(j, "confidence"), "confidence");
    return t;
}

Json encode(const ASRPerformanceMetrics& m) {
    Json j = Json::object();
    j["preprocessorTime"] = doubleValue(m.preprocessorTime, "preprocessorTime");
    j["encoderTime"] = doubleValue(m.encoderTime, "encoderTime");
    j["decoderTime"] = doubleValue(m.decoderTime, "decoderTime");
    j["totalProcessingTime"] = doubleValue(m.totalProcessingTime, "totalProcessingTime");
    j["rtfx"] = floatValue(m.rtfx, "rtfx");
    j["peakMemoryMB"] = floatValue(m.peakMemoryMB, "peakMemoryMB");
    // Left out when unset rather than written as null; decodeMetrics accepts either form.
    if (m.gpuUtilization) j["gpuUtilization"] = floatValue(*m.gpuUtilization, "gpuUtilization");
    return j;
}

ASRPerformanceMetrics decodeMetrics(const Json& j) {
    requireObject(j, "ASRPerformanceMetrics");
    ASRPerformanceMetrics m;
    m.preprocessorTime = readDouble(require(j, "preprocessorTime"), "preprocessorTime");
    m.encoderTime = readDouble(require(j, "encoderTime"), "encoderTime");
    m.decoderTime = readDouble(require(j, "decoderTime"), "decoderTime");
    m.totalProcessingTime = readDouble(require(j, "totalProcessingTime"), "totalProcessingTime");
    m.rtfx = readFloat(require(j, "rtfx"), "rtfx");
    m.peakMemoryMB = readFloat(require(j, "peakMemoryMB"), "peakMemoryMB");
    if (const Json* g = optionalValue(j, "gpuUtilization")) {
        m.gpuUtilization = readFloat(*g, "gpuUtilization");
    }
    return m;
}

std::vector<std::string> decodeStrings(const Json& value, const char* key) {
    // Every element must be a string; an error names the array's key, not the element's position.
    if (!value.is_array()) mismatch(key, "an array");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(readString(item, key));
    return out;
}

}  // namespace

float ASRResult::rtfx() const {
    // Real-time factor: audio duration over processing time, so a duration of 10 and a
    // processingTime of 0.5 give 20.
    return static_cast<float>(duration) / static_cast<float>(processingTime);
}

ASRResult ASRResult::replacingText(std::string newText,
                                   std::optional<std::vector<std::string>> detectedTerms,
                                   std::optional<std::vector<std::string>> appliedTerms) const {
    // Everything else, timings and metrics included, is carried over; passing nullopt for a term
    // list clears it.
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detectedTerms);
    copy.ctcAppliedTerms = std::move(appliedTerms);
    return copy;
}

std::string ASRResult::toJson() const {
    Json j = Json::object();
    j["text"] = text;
    j["confidence"] = floatValue(confidence, "confidence");
    j["duration"] = doubleValue(duration, "duration");
    j["processingTime"] = doubleValue(processingTime, "processingTime");
    // An engaged but empty list is written as [], so decoding gives back an empty list rather than
    // none.
    if (tokenTimings) {
        Json list = Json::array();
        for (const auto& t : *tokenTimings) list.push_back(encode(t));
        j["tokenTimings"] = std::move(list);
    }
    if (performanceMetrics) j["performanceMetrics"] = encode(*performanceMetrics);
    if (ctcDetectedTerms) j["ctcDetectedTerms"] = *ctcDetectedTerms;
    if (ctcAppliedTerms) j["ctcAppliedTerms"] = *ctcAppliedTerms;
    return dump(j);
}

ASRResult ASRResult::fromJson(std::string_view json) {
    // Required fields are read in the order text, confidence, duration, processingTime, so the
    // first one that fails is the one reported.
    const Json j = parse(json);
    requireObject(j, "ASRResult");
    ASRResult r;
    r.text = readString(require(j, "text"), "text");
    r.confidence = readFloat(require(j, "confidence"), "confidence");
    r.duration = readDouble(require(j, "duration"), "duration");
    r.processingTime = readDouble(require(j, "processingTime"), "processingTime");
    if (const Json* timings = optionalValue(j, "tokenTimings")) {
        if (!timings->is_array()) mismatch("tokenTimings", "an array");
        // Engaged before the loop so that [] decodes to an empty list rather than none.
        r.tokenTimings.emplace();
        // A single bad element fails the whole result.
        for (const auto& item : *timings) r.tokenTimings->push_back(decodeTokenTiming(item));
    }
    if (const Json* metrics = optionalValue(j, "performanceMetrics")) {
        // When present and not null, the metrics must be an object.
        r.performanceMetrics = decodeMetrics(*metrics);
    }
    if (const Json* terms = optionalValue(j, "ctcDetectedTerms")) {
        r.ctcDetectedTerms = decodeStrings(*terms, "ctcDetectedTerms");
    }
    if (const Json* terms = optionalValue(j, "ctcAppliedTerms")) {
        r.ctcAppliedTerms = decodeStrings(*terms, "ctcAppliedTerms");
    }
    return r;
}

// Standalone entry points for one timing or one metrics object, sharing the helpers that ASRResult
// uses for its nested values.
std::string toJson(const TokenTiming& timing) { return dump(encode(timing)); }

TokenTiming tokenTimingFromJson(std::string_view json) { return decodeTokenTiming(parse(json)); }

std::string toJson(const ASRPerformanceMetrics& metrics) { return dump(encode(metrics)); }

ASRPerformanceMetrics performanceMetricsFromJson(std::string_view json) {
    return decodeMetrics(parse(json));
}

}  // namespace sonaveil
