#pragma once
// What a translation session is asked for: a source and a target language. Invalidating a
// configuration keeps its languages but marks it as changed, so whoever follows it asks for
// a fresh session.
#include <cstdint>
#include <optional>
#include <string>

namespace platform::translation {

class Configuration {
  public:
    // Language codes such as "de" or "en"; an absent code leaves the choice to the service.
    Configuration(std::optional<std::string> source, std::optional<std::string> target);

    const std::optional<std::string>& source() const { return source_; }
    const std::optional<std::string>& target() const { return target_; }
    // Raised by every invalidate().
    std::uint64_t version() const { return version_; }
    void invalidate();

    bool operator==(const Configuration&) const = default;

  private:
    std::optional<std::string> source_;
    std::optional<std::string> target_;
    std::uint64_t version_ = 0;
};

}  // namespace platform::translation
