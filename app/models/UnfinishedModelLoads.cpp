/*
 * Keeps a set of model names as newline-separated text under one defaults key; begin and end each
 * read it, edit it and write it back with a sync.
 */
#include "models/UnfinishedModelLoads.hpp"

#include <algorithm>
#include <sstream>

#include "settings/UserDefaults.hpp"

namespace parlowen {

UnfinishedModelLoads::UnfinishedModelLoads(
    std::shared_ptr<platform::settings::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

std::vector<std::string> UnfinishedModelLoads::models() const {
    std::vector<std::string> names;
    std::istringstream lines(defaults_->stringForKey(key).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        // Skips blank lines, including the one left after the trailing newline that store writes.
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

void UnfinishedModelLoads::begin(const std::string& name) {
    auto names = models();
    // A name already listed is not added twice, so one end removes it entirely.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    store(names);
}

void UnfinishedModelLoads::end(const std::string& name) {
    auto names = models();
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    store(names);
}

void UnfinishedModelLoads::store(const std::vector<std::string>& names) {
    // An empty list removes the key instead of storing an empty string.
    if (names.empty()) {
        defaults_->remove(key);
    } else {
        std::string text;
        for (const auto& name : names) text += name + "\n";
        defaults_->setString(key, text);
    }
    defaults_->sync();
}

}  // namespace parlowen
