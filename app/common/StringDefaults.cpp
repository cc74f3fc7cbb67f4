/*
 * Wraps a user-defaults store in two closures that share ownership of it, so the store lives as
 * long as either closure.
 */
#include "common/StringDefaults.hpp"

#include "settings/UserDefaults.hpp"

namespace parlowen {

StringDefaults stringDefaults(std::shared_ptr<platform::settings::UserDefaults> defaults) {
    StringDefaults out;
    out.read = [defaults](const std::string& key) { return defaults->stringForKey(key); };
    out.write = [defaults](const std::string& key, const std::string& value) {
        defaults->setString(key, value);
    };
    return out;
}

}  // namespace parlowen
