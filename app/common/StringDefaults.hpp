#pragma once
// Read and write access to string values of the user defaults, by key. The application
// connects it to its settings; left empty, nothing is read or stored.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace parlowen {

struct StringDefaults {
    std::function<std::optional<std::string>(const std::string& key)> read;
    std::function<void(const std::string& key, const std::string& value)> write;
};

}  // namespace parlowen

namespace platform::settings {
class UserDefaults;
}

namespace parlowen {

// String access over a user-defaults store (the application passes UserDefaults::standard()).
StringDefaults stringDefaults(std::shared_ptr<platform::settings::UserDefaults> defaults);

}  // namespace parlowen
