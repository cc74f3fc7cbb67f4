/*
 * Gives each CoreError kind its case name and display prefix from one table indexed by the kind's
 * numeric value, so the table's order must follow Kind's. A CoreError keeps its bare message,
 * while its what() text, like display(), is the prefix followed by that message. description()
 * writes the kind's name and the message in quotes, with quotes, backslashes and control
 * characters escaped.
 */
#include "quorvale/core/error.hpp"

#include <array>

namespace quorvale::core {

namespace {
struct CaseText {
    std::string_view name;
    std::string_view prefix;
};
// One row per kind; caseName and displayPrefix read row static_cast<size_t>(kind) with no bounds
// check, so every kind's value must be below 15 and its row must sit at exactly that index.
constexpr std::array<CaseText, 15> kCases{{
    {"ModelNotLoaded", "Model not loaded: "},
    {"ModelLoadFailed", "Model load failed: "},
    {"AudioFileError", "Audio file error: "},
    {"InvalidAudio", "Invalid audio: "},
    {"TranscriptionFailed", "Transcription failed: "},
    {"DownloadFailed", "Download failed: "},
    {"ModelNotFound", "Model not found: "},
    {"ExtractionFailed", "Extraction failed: "},
    {"InvalidConfig", "Invalid config: "},
    {"DatabaseError", "Database error: "},
    {"IoError", "IO error: "},
    {"Cancelled", "Operation cancelled: "},
    {"InvalidArgument", "Invalid argument: "},
    {"InternalError", "Internal error: "},
    {"NetworkError", "Network error: "},
}};

std::string escapeQuoted(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 2);
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xf];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}
}  // namespace

CoreError::CoreError(Kind kind, std::string message)
    : std::runtime_error(std::string(displayPrefix(kind)) + message),
      kind_(kind),
      message_(std::move(message)) {}

std::string_view CoreError::caseName(Kind kind) noexcept {
    return kCases[static_cast<size_t>(kind)].name;
}

std::string_view CoreError::displayPrefix(Kind kind) noexcept {
    return kCases[static_cast<size_t>(kind)].prefix;
}

std::string CoreError::display() const { return std::string(displayPrefix(kind_)) + message_; }

// For kind InvalidArgument and message a"b this gives InvalidArgument(message: "a\"b").
std::string CoreError::description() const {
    return std::string(caseName(kind_)) + "(message: \"" + escapeQuoted(message_) + "\")";
}

std::string CoreError::localizedDescription() const {
    return "QuorvaleCore.CoreError." + description();
}

}  // namespace quorvale::core
