#pragma once
// What every part of the package compiler shares: its one way to refuse a package, and the
// memory budget that compiling is charged to.
#include <cstdint>
#include <string>
#include <string_view>

#include "ml/MLError.hpp"

namespace platform::ml::detail::package_compiler {

[[noreturn]] inline void refuse(const std::string& what) { throw MLError::compilationFailed(what); }

// A name or text from the package as a refusal shows it: control bytes escaped (\xNN), so
// that a message neither breaks a log line nor carries a terminal's escape sequences.
inline std::string shown(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// What compiling holds in memory at a time, charged as it grows and never given back: the
// root model, the decoded parts of it and the program text are all kept to the end.
class Budget {
  public:
    explicit Budget(std::uint64_t limit) : limit_(limit) {}
    void charge(std::uint64_t bytes) {
        if (bytes > limit_ || used_ > limit_ - bytes) {
            refuse("compiling it needs more than the memory budget of " + std::to_string(limit_) +
                   " bytes");
        }
        used_ += bytes;
    }

  private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

}  // namespace platform::ml::detail::package_compiler
