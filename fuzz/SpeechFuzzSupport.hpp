#pragma once
// Helpers of the fuzz targets over the speech library: a quiet system log, one input file per
// run, the choice of a parser by the first input byte, and the check that a failure is one the
// parser documents.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeinfo>

#include "FuzzSupport.hpp"
#include "sonaveil/foundation/SystemLog.hpp"

namespace fuzz {

// Hundreds of thousands of inputs would otherwise each leave lines in the system journal. Called
// before the library makes its loggers (they keep the log they were made with).
inline void quietSystemLog() {
    struct Silent : sonaveil::SystemLog {
        bool isEnabled(sonaveil::SystemLogType) const override { return false; }
        void write(std::string_view, std::string_view, sonaveil::SystemLogType,
                   std::string_view) override {}
    };
    static const bool installed = [] {
        sonaveil::SystemLog::install(std::make_shared<Silent>());
        return true;
    }();
    (void)installed;
}

// The input split into the parser it is meant for (its first byte, modulo the number of
// parsers) and the bytes that parser reads.
struct Choice {
    std::size_t parser = 0;
    std::string_view bytes;
};

inline Choice choose(const std::uint8_t* data, std::size_t size, std::size_t parsers) {
    if (size == 0) return {0, {}};
    return {static_cast<std::size_t>(data[0]) % parsers, asText(data + 1, size - 1)};
}

// Writes the bytes to `folder`/`name` (the folder made when absent) and returns the path.
inline std::filesystem::path inputFile(const std::filesystem::path& folder, const std::string& name,
                                       std::string_view bytes) {
    std::filesystem::create_directories(folder);
    const auto path = folder / name;
    writeFile(path, bytes);
    return path;
}

// The JSON reader's own failures, which loaders pass on as they are: a syntax error, or a number
// too large for a double (406). Any other JSON exception is a misuse of a value by the loader.
inline void requireJsonReadError(const nlohmann::json::exception& e, const char* parser) {
    if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) return;
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&e) && e.id == 406) return;
    fail(std::string(parser) + " let a JSON exception through: " + e.what());
}

// For a catch-all after the documented failures: names what else escaped and aborts.
[[noreturn]] inline void unexpected(const char* parser) {
    try {
        throw;
    } catch (const std::exception& e) {
        fail(std::string(parser) + " threw an undocumented " + typeid(e).name() + ": " + e.what());
    } catch (...) {
        fail(std::string(parser) + " threw something that is not an exception");
    }
}

}  // namespace fuzz
