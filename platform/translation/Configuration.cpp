/*
 * Holds the two codes. invalidate bumps version_, which the defaulted == also compares, so an
 * invalidated copy differs.
 */
#include "translation/Configuration.hpp"

#include <utility>

namespace platform::translation {

Configuration::Configuration(std::optional<std::string> source, std::optional<std::string> target)
    : source_(std::move(source)), target_(std::move(target)) {}

void Configuration::invalidate() { ++version_; }

}  // namespace platform::translation
