#pragma once
// A 128-bit universally unique identifier: random version 4 values from the system's random
// source, compared and hashed by their bytes, written in the canonical upper-case form.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonaveil {

class Uuid {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A fresh random identifier (version 4, RFC 4122 variant). Throws std::system_error when
    // the system's random source cannot be read.
    Uuid();
    static Uuid random() { return Uuid(); }

    // The identifier with exactly these bytes.
    explicit constexpr Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits of either case); anything else,
    // including surrounding spaces or braces, gives no value.
    static std::optional<Uuid> fromString(std::string_view text);

    // The canonical 36-character text with upper-case hex digits.
    std::string uuidString() const;

    const Bytes& bytes() const noexcept { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

  private:
    Bytes bytes_;
};

}  // namespace sonaveil

template <>
struct std::hash<sonaveil::Uuid> {
    std::size_t operator()(const sonaveil::Uuid& uuid) const noexcept;
};
